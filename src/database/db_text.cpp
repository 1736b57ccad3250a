// The device database's texts: names made C identifiers and symbols, and the type, permission
// and transmission names a document writes and the generated code uses.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "db_internal.h"
#include "kr_bytes.h"

/* ---- Names and symbols ---- */

char *str_to_upper_nonspace(char *text)
{
    // Rewrites the text in place and returns the same pointer: whitespace, ',', ':' and '=' become
    // '_' and every other byte is upper-cased, so "Max Speed: 5" becomes "MAX_SPEED__5".
    for (char *p = text; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (std::isspace(c) || c == ',' || c == ':' || c == '=')
            *p = '_';
        else
            *p = (char)std::toupper(c);
    }
    return text;
}

// Returns the byte length (1 to 4) of one valid UTF-8 sequence at text, or 0 when avail is 0 or
// the sequence is malformed, overlong, a surrogate or above U+10FFFF.
size_t db_utf8_length(const char *text, size_t avail)
{
    const unsigned char *p = (const unsigned char *)text;
    // With nothing available, 0x80 is chosen so that n becomes 0 and the call returns 0 without
    // reading.
    const unsigned c = avail ? p[0] : 0x80;
    const size_t n = c < 0x80                 ? 1
                     : c >= 0xC2 && c <= 0xDF ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
    if (n == 0 || n > avail) return 0;
    // The lead byte keeps 7 - n payload bits; for C3 A9, 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
    // 0xE9, which passes least[2] = 0x80, so the result is 2.
    uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms fail here, e.g. E0 80 80 decodes to 0, below least[3].
    if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

// Writes at most dest_length - 1 bytes and always terminates; a null text gives an empty result,
// and each byte outside A-Z, 0-9 and '_' after upper-casing becomes '_', so a two-byte UTF-8
// letter becomes "__".
void db_c_ident(const char *text, char *dest, size_t dest_length)
{
    if (!dest || dest_length == 0) return;
    size_t n = 0;
    for (const char *p = text ? text : ""; *p && n + 1 < dest_length; ++p) {
        unsigned char c = (unsigned char)std::toupper((unsigned char)*p);
        dest[n++] = ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') ? (char)c : '_';
    }
    dest[n] = '\0';
}

// The result lives in one static buffer, so each call overwrites what an earlier caller still
// holds.
const char *db_dev_symbol(const db_st *db)
{
    // Every symbol begins with this one, so it must not begin with a digit; nor with '_', which C
    // reserves at file scope.
    static char sym[131];
    bool digit = db->dev_name[0] >= '0' && db->dev_name[0] <= '9';
    std::memcpy(sym, "D_", 2);
    // For a name without a leading digit the copy starts at offset 0 and overwrites "D_"; the
    // length sizeof sym - 2 keeps the symbol to 128 characters either way.
    db_c_ident(db->dev_name, sym + (digit ? 2 : 0), sizeof sym - 2);
    return sym;
}

// For device "motor", the names "speed" and "motor_speed" both give "MOTOR_SPEED"; for device
// "2axis", "2axis_pos" gives "D_2AXIS_POS".
void db_obj_symbol(const db_st *db, const char *name, char *dest, size_t dest_length)
{
    const char *dev_sym = db_dev_symbol(db);
    char ident[1024];
    db_c_ident(name, ident, sizeof ident);
    // A device name that begins with a digit has its symbol prefixed; a name already beginning with it
    // still gets no second prefix.
    const char *plain = dev_sym + (db->dev_name[0] >= '0' && db->dev_name[0] <= '9' ? 2 : 0);
    size_t plain_len = std::strlen(plain);
    if (std::strncmp(ident, plain, plain_len) == 0)
        std::snprintf(dest, dest_length, "%s%s", dev_sym, ident + plain_len);
    else
        std::snprintf(dest, dest_length, "%s_%s", dev_sym, ident);
}

// Returns a sentence fragment naming the first rule that name breaks, or nullptr when it can be
// used as a generated C name.
const char *db_c_name_problem(const char *name)
{
    static const char *const keywords[] = {
        "auto",       "break",     "case",           "char",          "const",    "continue", "default",  "do",
        "double",     "else",      "enum",           "extern",        "float",    "for",      "goto",     "if",
        "inline",     "int",       "long",           "register",      "restrict", "return",   "short",    "signed",
        "sizeof",     "static",    "struct",         "switch",        "typedef",  "union",    "unsigned", "void",
        "volatile",   "while",     "_Alignas",       "_Alignof",      "_Atomic",  "_Bool",    "_Complex", "_Generic",
        "_Imaginary", "_Noreturn", "_Static_assert", "_Thread_local", "asm",      "typeof",
    };
    const unsigned char *p = (const unsigned char *)name;
    if (!std::isalpha(*p) && *p != '_') return "is no C identifier";
    for (; *p; ++p)
        if (!std::isalnum(*p) && *p != '_') return "is no C identifier";
    for (const char *k : keywords)
        if (std::strcmp(name, k) == 0) return "is a keyword of C";
    // Tested after the keyword list, so "_Bool" is reported as a keyword rather than as reserved.
    if (name[0] == '_' && (name[1] == '_' || std::isupper((unsigned char)name[1])))
        return "is reserved to the compiler (it begins with '__' or '_' and a capital)";
    // C reserves every name that begins with '_' at file scope, where the generated names live.
    if (name[0] == '_') return "is reserved to C at file scope (it begins with '_')";
    if (std::strncmp(name, "_kr", 3) == 0 || std::strncmp(name, "_KR", 3) == 0) return "is reserved to the library";
    if (std::strcmp(name, "main") == 0) return "is the firmware's main";
    return nullptr;
}

/* ---- Conversions ---- */

namespace {
// Several names share a code, since signed and unsigned spellings and the ARRAY forms map alike.
struct type_row {
    const char *name;
    canopen_object_type_e code;
};
const type_row type_table[] = {
    {"CANOPEN_UNSIGNED32", 4}, {"CANOPEN_SIGNED32", 4},         {"CANOPEN_UNSIGNED16", 2},
    {"CANOPEN_SIGNED16", 2},   {"CANOPEN_UNSIGNED8", 1},        {"CANOPEN_SIGNED8", 1},
    {"CANOPEN_ARRAY32", 68},   {"CANOPEN_ARRAYUNSIGNED32", 68}, {"CANOPEN_ARRAYSIGNED32", 68},
    {"CANOPEN_ARRAY16", 66},   {"CANOPEN_ARRAYUNSIGNED16", 66}, {"CANOPEN_ARRAYSIGNED16", 66},
    {"CANOPEN_ARRAY8", 65},    {"CANOPEN_ARRAYUNSIGNED8", 65},  {"CANOPEN_ARRAYSIGNED8", 65},
    {"CANOPEN_STRING", 17},
};
} // namespace

// A null or unknown text yields 1, the same code as "CANOPEN_UNSIGNED8", so callers that must tell
// unknown names apart use db_type_name_known first.
canopen_object_type_e db_str_to_type(const char *text)
{
    for (const auto &row : type_table)
        if (text && std::strcmp(text, row.name) == 0) return row.code;
    return 1;
}

bool db_type_name_known(const char *text)
{
    for (const auto &row : type_table)
        if (text && std::strcmp(text, row.name) == 0) return true;
    return false;
}

bool db_type_known(parser_node_st node)
{
    char text[64] = "";
    // A node that is not a string, or whose read fails, counts as unknown.
    if (parser_get_type(node) != PARSER_STRING || !parser_get_string(node, text, sizeof text)) return false;
    return db_type_name_known(text);
}

canopen_object_type_e db_paramval_to_type(parser_node_st node)
{
    char text[128] = "";
    // A node that is not a string leaves text empty, which db_str_to_type turns into 1.
    if (parser_get_type(node) == PARSER_STRING) parser_get_string(node, text, sizeof text);
    return db_str_to_type(text);
}

// Each code gives one canonical name, so "CANOPEN_SIGNED32" read in comes back as
// "CANOPEN_UNSIGNED32"; dest must hold the longest result, "CANOPEN_UNSIGNED16" plus its
// terminator.
char *db_type_to_str(canopen_object_type_e type, char *dest)
{
    const char *s = "UNKNOWN";
    switch (type) {
    case 1: s = "CANOPEN_UNSIGNED8"; break;
    case 2: s = "CANOPEN_UNSIGNED16"; break;
    case 4: s = "CANOPEN_UNSIGNED32"; break;
    case 17: s = "CANOPEN_STRING"; break;
    case 65: s = "CANOPEN_ARRAY8"; break;
    case 66: s = "CANOPEN_ARRAY16"; break;
    case 68: s = "CANOPEN_ARRAY32"; break;
    default: break;
    }
    std::strcpy(dest, s);
    return dest;
}

// Array codes give their element type, so 66 and 2 both give "uint16_t"; an unknown code gives
// "void".
char *db_type_to_stdint(canopen_object_type_e type, char *dest)
{
    const char *s = "void";
    switch (type) {
    case 1:
    case 65: s = "uint8_t"; break;
    case 2:
    case 66: s = "uint16_t"; break;
    case 4:
    case 68: s = "uint32_t"; break;
    case 17: s = "char *"; break;
    default: break;
    }
    std::strcpy(dest, s);
    return dest;
}

char *db_permission_to_str(canopen_permissions_e p, char *dest)
{
    std::strcpy(dest, p == 1 ? "CANOPEN_RO" : p == 3 ? "CANOPEN_RW" : p == 2 ? "CANOPEN_WO" : "UNKNOWN");
    return dest;
}

char *db_permission_to_longstr(canopen_permissions_e p, char *dest)
{
    std::strcpy(dest, p == 1 ? "Read only" : p == 3 ? "Read / Write" : p == 2 ? "Write only" : "UNKNOWN");
    return dest;
}

char *db_transmission_to_str(uint32_t transmission, char *dest)
{
    std::strcpy(dest, transmission == 255 ? "CANOPEN_PDO_TRANSMISSION_ASYNC" : "CANOPEN_PDO_TRANSMISSION_UNKNOWN");
    return dest;
}

// Any other text, including one that could not be read, falls back to 1, which
// db_permission_to_str names "CANOPEN_RO".
canopen_permissions_e str_to_permissions(parser_node_st node)
{
    char text[64] = "";
    parser_get_string(node, text, sizeof text);
    if (std::strcmp(text, "CANOPEN_WO") == 0) return 2;
    if (std::strcmp(text, "CANOPEN_RW") == 0) return 3;
    return 1;
}

namespace {
struct objtype_row {
    const char *name;
    db_obj_type_e type;
};
// clang-format off
const objtype_row objtype_table[] = {
        {"NONVOL_PARAM", DB_OBJ_TYPE_NONVOL_PARAM},
        {"NONVOL PARAM", DB_OBJ_TYPE_NONVOL_PARAM},
        {"OPDB", DB_OBJ_TYPE_OPDB},
        {"OPERATOR DATABASE", DB_OBJ_TYPE_OPDB},
        {"OP_COUNT", DB_OBJ_TYPE_OP_COUNT},
        {"OP COUNT", DB_OBJ_TYPE_OP_COUNT},
        {"OPERATOR COUNT", DB_OBJ_TYPE_OP_COUNT},
        {"OPERATOR_COUNT", DB_OBJ_TYPE_OP_COUNT},
        {"CURRENT_OP", DB_OBJ_TYPE_CURRENT_OP},
        {"CURRENT OP", DB_OBJ_TYPE_CURRENT_OP},
        {"CURRENT OPERATOR", DB_OBJ_TYPE_CURRENT_OP},
        {"CURRENT_OPERATOR", DB_OBJ_TYPE_CURRENT_OP},
        {"EMCY", DB_OBJ_TYPE_EMCY},
        {"EMERGENCY", DB_OBJ_TYPE_EMCY},
        {"CAN_IF", DB_OBJ_TYPE_IF_VERSION},
        {"CAN IF", DB_OBJ_TYPE_IF_VERSION},
};
// clang-format on
constexpr size_t objtype_count = sizeof objtype_table / sizeof objtype_table[0];
// The array is refilled on each call but its address stays fixed, so the returned pointer outlives
// the call.
const char *const *objtype_names()
{
    static const char *names[objtype_count];
    for (size_t i = 0; i < objtype_count; ++i) names[i] = objtype_table[i].name;
    return names;
}
const char *const numsystem_names[] = {"HEX", "DEC"};
} // namespace

doc_key_list db_objtype_names(void) { return {objtype_names(), objtype_count}; }
doc_key_list db_numsystem_names(void) { return {numsystem_names, 2}; }

// Matching is exact, so "Emergency" or "CAN-IF" give DB_OBJ_TYPE_UNDEFINED; db_read_enum_text is
// where such near spellings are caught.
db_obj_type_e str_to_objtype(parser_node_st node)
{
    char text[64] = "";
    parser_get_string(node, text, sizeof text);
    for (const auto &row : objtype_table)
        if (std::strcmp(text, row.name) == 0) return row.type;
    return DB_OBJ_TYPE_UNDEFINED;
}

// Returns false only after reporting an error; an absent node is accepted and leaves dest empty.
bool db_read_enum_text(parser_node_st node, doc_key_list known, const char *obj_name, const char *key, char *dest,
                       size_t dest_length)
{
    dest[0] = '\0';
    if (!parser_node_is_valid(node)) return true;
    if (parser_get_type(node) != PARSER_STRING || parser_is_null(node)) {
        job_error("Object '%s': \"%s\" is not a text.\n", obj_name, key);
        return false;
    }
    // Sized from the parser's reported length, then cut back at the first NUL the read left.
    std::string text(parser_get_string_len(node) + 1u, '\0');
    parser_get_string(node, text.data(), (uint32_t)text.size());
    text.resize(std::strlen(text.c_str()));
    // dest is filled before the checks, so on the warning path it still holds the unknown text.
    kr_copy_text(dest, dest_length, text.c_str());
    if (doc_key_known(text, known)) return true;
    const std::string shown = doc_text_escaped(text);
    // Taken for an unknown text, a value written almost right would silently lose its meaning.
    if (const char *near = doc_key_foreign(text) ? nullptr : doc_value_near_miss(text, known)) {
        job_error("Object '%s': \"%s\" '%s' is not a value the database knows but comes close to '%s': write '%s' "
                  "(values are matched exactly).\n",
                  obj_name, key, shown.c_str(), near, near);
        return false;
    }
    job_warning("Object '%s': \"%s\" '%s' is none of the values the database knows; it is read as no such value.\n",
                obj_name, key, shown.c_str());
    return true;
}

// Ignores its node: every object gets 255, which db_transmission_to_str writes as
// "CANOPEN_PDO_TRANSMISSION_ASYNC".
uint32_t str_to_transmission(parser_node_st) { return 255; }
