/* The one check of every road that takes a package's contents to a device (firmware, ESP32 images,
 * media, parameters): the device's own identity (0x1018:1 vendor id, :2 product code) against the
 * one its package's database names, before the first frame that changes the device. Identity values
 * are unsigned 32-bit numbers. Valid C11 and C++. */
#ifndef KRCAN_IDENTITY_H
#define KRCAN_IDENTITY_H

#include <stdbool.h>
#include <stdint.h>

#include "system/package.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PACKAGE_ID_NO_DATABASE = 0, /* the package has no database: nothing to check against */
    PACKAGE_ID_NAMED,           /* vendor and product below (a key the database leaves out takes the
                                   database's default, as its own load and export do) */
    PACKAGE_ID_REFUSED,         /* its database cannot be read, or names an identity that is no number */
} package_id_kind_e;

typedef struct {
    package_id_kind_e kind;
    uint32_t vendor, product;
    char database[512]; /* the manifest's DATABASE entry */
    char why[320];      /* why it was refused */
} package_id_st;

/* What the package names, read from its database without loading it. */
void package_identity_read(const krdev_st *pkg, package_id_st *out);

typedef enum {
    PACKAGE_CHECK_SAME = 0,  /* the node is the package's product */
    PACKAGE_CHECK_UNCHECKED, /* the package names no product: warned, it may go */
    PACKAGE_CHECK_REFUSED,   /* another product, an unreadable identity or database: a job error says
                                why; nothing may go to the node */
    PACKAGE_CHECK_UNOPENED,  /* the package itself cannot be opened: a job error names it and why */
} package_check_e;

/* Whether nothing may go to the node. */
static inline bool package_check_refused(package_check_e c)
{
    return c == PACKAGE_CHECK_REFUSED || c == PACKAGE_CHECK_UNOPENED;
}

/* Reads the node's identity (a transfer a dead run left open on the node is waited out and closed
 * first; nothing else goes out) and compares. `label` names the package in messages, `sent` says what
 * goes out anyway when there is nothing to check ("it is flashed"), `own_way` (or null) follows a
 * refusal of another product. */
package_check_e package_identity_check(const package_id_st *id, const char *label, uint8_t node, const char *sent,
                                       const char *own_way);
/* The same for a road that sends the node nothing of the package (a parameter save): `withheld` says
 * what a refusal left undone, of the node ("no parameter was read from it"). */
package_check_e package_identity_check_for(const package_id_st *id, const char *label, uint8_t node, const char *sent,
                                           const char *own_way, const char *withheld);
/* The same from a package's path (opened and closed here); PACKAGE_CHECK_UNOPENED when it cannot be. */
package_check_e package_check_node(const char *path, uint8_t node, const char *sent, const char *own_way);

/* A package of a system package is named as the system names it, not by the folder it was extracted
 * to; dest gets the name as printed on standard output. */
const char *package_label(const char *path, char *dest, size_t dest_len);

#ifdef __cplusplus
}
#endif

#endif
