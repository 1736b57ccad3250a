// The keys of the device database document, where each may stand, and the check of every object's
// keys against them: a key that can only be a misspelling is refused, any other unknown key is told
// once and left out.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "database/doc_keys.h"
#include "db_internal.h"

namespace {

const char *const root_keys[] = {"DEV",    "VENDORID",    "PRODUCTCODE", "REVISIONNUMBER", "REVISION_NOTES",
                                 "NODEID", "EMCY_INDEX",  "EMCY",        "DEFINES",        "OBJ_DICT",
                                 "RXPDO",  "RXPDO_COUNT", "TXPDO",       "TXPDO_COUNT"};
const char *const revnote_keys[] = {"revision", "notes"};
// "content" is no key of an object, but an object that nearly names it was meant as a container.
const char *const object_keys[] = {"name",       "index",     "index_offset", "type", "numsystem", "permissions",
                                   "data_type",  "subindex",  "min",          "max",  "value",     "default",
                                   "stringsize", "arraysize", "dataptr",      "data", "content"};
const char *const container_keys[] = {"content", "defines", "require", "data"};
const char *const element_keys[] = {"name", "numsystem", "min", "max", "default", "value"};
const char *const define_keys[] = {"name", "value", "type"};
const char *const emcy_keys[] = {"name", "str"};
const char *const rxpdo_keys[] = {"cobid", "transmission", "mappings", "index"};
const char *const txpdo_keys[] = {"cobid", "transmission", "inhibittime", "eventtimer", "mappings"};
const char *const mapping_keys[] = {"param", "subindex", "length"};

template <size_t N> constexpr doc_key_list list(const char *const (&keys)[N]) { return {keys, N}; }

const doc_key_list lists[DB_KEYS_COUNT] = {list(root_keys),      list(revnote_keys), list(object_keys),
                                           list(container_keys), list(element_keys), list(define_keys),
                                           list(emcy_keys),      list(rxpdo_keys),   list(txpdo_keys),
                                           list(mapping_keys)};

std::set<std::string> told;
std::map<std::string, std::string> texts;

const std::string &text_of(const char *path)
{
    auto it = texts.find(path);
    if (it != texts.end()) return it->second;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return texts[path] = s.str();
}

std::string position(const char *key)
{
    const char *file = db_current_file();
    unsigned line = 0, column = 0;
    if (!file || !doc_key_position(text_of(file), key, &line, &column)) return file ? file : "";
    return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

} // namespace

doc_key_list db_keys(db_key_context ctx) { return lists[ctx]; }

void db_keys_reset(void)
{
    told.clear();
    texts.clear();
}

bool db_check_keys(parser_node_st node, db_key_context ctx, const char *where)
{
    if (parser_get_type(node) != PARSER_OBJECT) return true;
    bool ok = true;
    parser_node_st c = parser_get_child(node, 0);
    while (parser_node_is_valid(c)) {
        char key[256] = "";
        parser_get_obj_name(c, key, sizeof key);
        const std::string shown = doc_text_escaped(key);
        if (const char *foreign = doc_key_foreign(key)) {
            // An invisible or look-alike character would pass the key over as unknown, or as the one it mimics.
            job_error("%s: %s has the key \"%s\", which holds the character %s: keys of the database are printable "
                      "ASCII.\n",
                      position(key).c_str(), where, shown.c_str(), foreign);
            ok = false;
        } else if (!doc_key_known(key, lists[ctx])) {
            if (const char *near = doc_key_near_miss(key, lists[ctx])) {
                // Taken for unknown, the key's value would be lost and its default exported instead.
                job_error("%s: %s has the key \"%s\", which is not a key of the database but comes close to \"%s\": "
                          "write \"%s\" (keys are matched exactly).\n",
                          position(key).c_str(), where, shown.c_str(), near, near);
                ok = false;
            } else if (told.insert(key).second) {
                // JSON has no comments: such keys are how a file is annotated.
                const char *hint = doc_key_hint(key, lists[ctx]);
                job_warning("%s: the key \"%s\" (in %s) is not a key of the database; it is left out%s%s%s.\n",
                            position(key).c_str(), shown.c_str(), where, hint ? " (the nearest key is \"" : "",
                            hint ? hint : "", hint ? "\")" : "");
            }
        }
        if (!parser_get_next_sibling(c, &c)) break;
    }
    if (!ok) db_mark_failed();
    return ok;
}
