// Shared by the two halves of the parameter loader (the run and the entry writes).
#pragma once

#include "bus/record.h"
#include "database/doc_keys.h"
#include "database/parser.h"
#include "params/loadparam.h"
#include "report/report.h"

namespace lp {

// The kind of fault that stopped a load, for the run's closing message; the fault itself is told
// through job_error. After a cancel every transfer fails without reaching the bus: those failures
// are no news, so the load's own error lines wait for loadparam_is_cancelled() to be false.

// A device object's own keys in a wrong form (NODEID, PARAMS, the operator keys): the reason, as
// job_error; the run's closing message then names the file, not the bus.
void device_fault(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A wrong-format entry, after its reason was told: the entry's name line. The run clears the flag,
// so its closing message names the real cause.
void entry_in_wrong_format(const char *name);

// What the load saw of the two faults above; the run clears them.
struct faults_seen_st {
    bool device_fault = false;
    bool wrong_format = false;
};
extern faults_seen_st faults_seen;

// Restarts and stray answers of the devices under the load, told by the bus record: a node is
// watched from the start of its load (restart_watch; again after its EMCY switch, which is no value of
// the file, to count the values from there) until after its reset. Once a node of the running load has
// restarted, the values written to it before are gone: the load counts as stopped
// (loadparam_is_cancelled), nothing more is asked or written, and nothing is stored or reset.
// A system run keeps each node's watch from its device's part to its reset (restarts_system_begin);
// the parts inside it then begin and end only what is theirs.
void restarts_begin();
void restarts_end();
void restarts_system_begin();
void restarts_system_end();
// The load's writes are done: its transfers no longer stop at a restart, the store asks per node.
void restarts_unwatch();
// Waits, at most as long as a flash waits for a boot-up, until each node with a tick in reset_at
// (indexed by node id, 0 = not reset) has sent a boot-up since that tick.
void await_bootups(const uint32_t *reset_at);
void restart_watch(uint8_t node);
// True once a node of the running load has restarted or answered what it was not asked; restarts.node,
// restarts.event and restarts.lost (its values written before) then say which and what.
bool restart_check();
// The same for one watched node, whatever load wrote it: asked before its store and before its reset.
bool node_restarted(uint8_t node);
// The node is reset now: the boot-up that follows is the reset's.
void node_reset(uint8_t node);
// After its reset (its boot-up awaited): true, as node_restarted, when the record saw a second device
// answer at the node since its load began; then what it stored cannot be told.
bool answered_twice_after_reset(uint8_t node);
// Tells the restart found (an error line, then `then`): stored, when its parameters were stored before
// it. Told, it no longer stops the transfers to other nodes.
void tell_restart(bool stored, const char *then);
struct restart_watch_st {
    bool on;
    bool in_part;           // written by the running load
    bool reset;             // reset by the load: its boot-up is expected, a stray answer is not
    record_watch_st record; // from the tick the node's load began
    uint32_t written;       // values written to it since
};
struct restarts_st {
    uint8_t node = 0;
    record_event_e event = RECORD_QUIET;
    uint32_t lost = 0;
    restart_watch_st watches[CANOPEN_NODE_ID_MAX + 1];
    bool hearing = false;
    bool system = false;
    bool told = false; // a restart was told since the load (or the device's part) began
};
extern restarts_st restarts;

// The SDO transfer that just failed was refused because the object or sub-index does not exist.
bool sdo_said_absent();
// One line that `what` (a kind: "object", "PDO") is left out because the device lacks it; counted.
void skip_absent(const char *name, const char *kind);
// The failed-write question for `name`; true (counted as skipped) when the user goes on.
bool ask_skip(const char *name);

// The keys of the parameter file format: of an entry, of a device object, and those the root of a
// file that is itself the one device may hold besides.
extern const doc_key_list entry_keys, device_keys, root_device_keys;
// Every key of obj is one of known, the name of an answered query (a query switch), or no misspelling
// of a known key (left out, with one warning a file); otherwise false after an error naming the key,
// what holds it (`what`) and the key it misses.
bool keys_known(parser_node_st obj, doc_key_list known, const char *what);

// The names the QUERIES of the file being checked give (asked or not): a query-keyed value may name
// only these. Set by the check of each file.
void file_queries_from(parser_node_st root);
// In the check before the first write: every member of a query-keyed value object names a query of
// the file (q null), or every member of an answer-keyed one names one of q's answers. Otherwise false
// after an error naming the member (escaped) and the nearest name, since the value would otherwise
// not resolve and its entry be skipped.
bool members_known(parser_node_st obj, const query_st *q, const char *what);

// The check of a file records, per node and operator, the value each entry gives each object:
// one file giving one object two values is refused. Reset per file; the target is set per device.
void check_values_reset();
void check_target(uint8_t node, uint32_t op);

} // namespace lp
