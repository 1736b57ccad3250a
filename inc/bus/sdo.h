/* The SDO commands: the object they address and their reads and writes. Valid C11 and C++. */
#ifndef KRCAN_SDO_H
#define KRCAN_SDO_H

#include <stdbool.h>
#include <stdint.h>

#include "kr_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDO_DATA_MAX_LEN 4096u /* the longest sdoread / sdowrite the tool holds */
#define SDO_STR_MAX_LEN 65536u /* the longest sdoreadstr, and the longest name the terminal keeps */

typedef struct {
    uint16_t mindex;
    uint8_t sindex;
    uint32_t datalen;
    int32_t value;
    const char *str; /* into the command line, or null */
    bool is_str;
} sdo_st;

/* The run's one sdo_st record (the run model's `dev_sdo` names it too). */
extern sdo_st dev_sdo;

/* The commands. */
bool cmd_mindex(const char *arg);
bool cmd_sindex(const char *arg);
bool cmd_datalen(const char *arg);
bool cmd_sdoread(const char *arg);
bool cmd_sdoreadstr(const char *arg);
bool cmd_sdowrite(const char *arg);

/* One upload as it came: how much of the value the caller's buffer holds, and whether that is all. */
typedef struct {
    uint32_t len;  /* bytes of the value in the buffer, at most max */
    uint32_t size; /* the value's whole size, when the device announced it or it all came; else 0 */
    bool cut;      /* the value is longer than max: the buffer holds its first max bytes */
} sdo_value_st;

/* Reads an object's value into data, which has room for max + 1 bytes (at least 4): the byte past
 * max tells a longer value that announced no size. An expedited answer without a size is taken as
 * its 4 bytes (at most max). The SDO client's result; *value is set when it is ERR_NONE. */
kr_errors_e sdo_read_value(uint8_t node, uint16_t mindex, uint8_t sindex, uint32_t max, void *data,
                           sdo_value_st *value);

/* Whether a value fits len bytes, signed or unsigned (len 0 or 4 and more: 32 bits). */
bool sdo_value_fits(int64_t value, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
