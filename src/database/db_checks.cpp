// Limits of the device database document: numbers that would be cut or wrapped into their fields,
// and objects that would share an index and sub-index in the generated dictionary.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_internal.h"
#include "database/parser.h"

// Checks the numbers and objects of the device database. It reads decimal, hex and octal integer
// text exactly and turns document values into dbvalue_st numbers. It checks those numbers against
// type ranges and against each object's own limits, vets data pointer texts as plain C addresses,
// and finds objects that would share an index and sub-index. db_int_text is the one integer reader
// that everything here goes through, so identity values, object values, expanded defines and
// pointer constants are judged alike. Failures are reported with job_error and db_mark_failed, and
// the object and duplicate checks go on after a failure so that one run names every bad value.
const char *db_int_text(const char *text, size_t len, int64_t *out)
{
    // Parses text[0..len) with no terminator needed: an optional sign, then 0x or 0X for hex, a
    // leading 0 followed by more digits for octal, else decimal. The whole span must be digits of
    // that base, so '12 ' or '1.5' fail rather than stopping early.
    size_t i = 0;
    bool negative = false;
    // Only one sign is taken: '+-5' leaves '-5' for the digit loop, which refuses the '-'.
    if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned base = 10;
    if (len - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (len - i >= 2 && text[i] == '0') {
        // A lone '0' stays decimal because len - i is 1 there; '00' and '017' are read as octal,
        // so '017' gives 15.
        base = 8;
        ++i;
    }
    // Empty text, a bare sign or a bare '0x' ends here with no digit read.
    if (i == len) return "is no number";
    uint64_t v = 0;
    for (; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        // Hex letters of either case map to 10..15. Every other character maps to 99, which is
        // past every base and so ends in an error.
        unsigned d = std::isdigit(c)    ? (unsigned)(c - '0')
                     : std::isxdigit(c) ? (unsigned)(std::tolower(c) - 'a' + 10)
                                        : 99u;
        if (d >= base) {
            // strtol would stop here and give what it read so far: 08 would be 0.
            if (base == 8 && d < 10) return "is no number (a leading 0 makes it octal, which has no 8 or 9)";
            return "is no number";
        }
        // This is checked before the multiply so that v * base + d cannot wrap. For base 10 and d
        // 5, v may be at most (UINT64_MAX - 5) / 10.
        if (v > (UINT64_MAX - d) / base) return "is too large";
        v = v * base + d;
    }
    // Magnitudes above INT64_MAX are refused for both signs, so the negation below cannot
    // overflow. -9223372036854775808 is therefore reported as too large.
    if (v > (uint64_t)INT64_MAX) return "is too large";
    *out = negative ? -(int64_t)v : (int64_t)v;
    // Null means success; any other return is a phrase meant to follow the value in an error
    // message.
    return nullptr;
}

const char *db_identity_value(parser_node_st node, uint32_t *out)
{
    // Integer and string nodes are both read through their raw text with db_int_text.
    const parser_types_e kind = parser_get_type(node);
    if (kind != PARSER_INT && kind != PARSER_STRING) return "is not a number";
    uint32_t len = 0;
    const char *raw = parser_get_raw(node, &len);
    int64_t n = 0;
    if (!raw) return "is not a number";
    if (const char *why = db_int_text(raw, len, &n)) return why;
    // The identity fields are unsigned 32-bit, so -1 and 4294967296 both fail here; *out is
    // written only on success.
    if (n < 0 || n > (int64_t)UINT32_MAX) return "is outside 0..4294967295 (0xFFFFFFFF)";
    *out = (uint32_t)n;
    return nullptr;
}

const char *db_document_identity(parser_node_st root, uint32_t *vendor, uint32_t *product)
{
    // Holds the message that is returned; the pointer stays valid until the next failing call
    // overwrites it.
    static std::string why;
    *vendor = CANOPEN_KORVANE_VENDOR_ID;
    *product = 0;
    // The vendor is checked before the product. A missing key leaves its default:
    // CANOPEN_KORVANE_VENDOR_ID for the vendor and 0 for the product.
    const struct {
        const char *key;
        uint32_t *field;
    } keys[] = {{"VENDORID", vendor}, {"PRODUCTCODE", product}};
    for (const auto &k : keys) {
        const parser_node_st n = parser_find_child(root, k.key);
        if (!parser_node_is_valid(n)) continue;
        // The first bad key ends the search, so a bad vendor leaves the product at 0 and
        // unchecked. The failing field keeps its default, since db_identity_value writes only on
        // success.
        if (const char *bad = db_identity_value(n, k.field)) {
            uint32_t len = 0;
            const char *raw = parser_get_raw(n, &len);
            // At most 40 characters of the raw text are quoted, escaped with doc_text_escaped; a
            // null raw text shows as ''.
            why = std::string("its ") + k.key + " '" +
                  doc_text_escaped(std::string_view(raw ? raw : "", raw ? std::min<uint32_t>(len, 40) : 0)) + "' " +
                  bad;
            return why.c_str();
        }
    }
    return nullptr;
}

static std::string where(const char *obj_name, const char *key)
{
    // With no object name the key alone is quoted, as for defines, which pass an empty object
    // name. Otherwise the message reads Object 'name': "key".
    if (!obj_name || !obj_name[0]) return std::string("'") + key + "'";
    return std::string("Object '") + obj_name + "': \"" + key + "\"";
}

static std::string raw_text(parser_node_st node)
{
    uint32_t len = 0;
    const char *p = parser_get_raw(node, &len);
    // A node without raw text yields an empty string, which db_int_text refuses as no number.
    return p ? std::string(p, len) : std::string();
}

bool db_read_number(dbvalue_st *v, parser_node_st node, const char *obj_name, const char *key)
{
    const parser_types_e kind = parser_get_type(node);
    const std::string text = raw_text(node);
    int64_t n = 0;
    // This is the fallback phrase for node kinds that are neither integer nor string.
    const char *why = "is not a number";
    if (kind == PARSER_INT || kind == PARSER_STRING) {
        // A text that db_int_text accepts is stored exactly, and no define lookup happens for it.
        why = db_int_text(text.data(), text.size(), &n);
        if (!why) {
            dbvalue_set_exact(v, n);
            return true;
        }
    }
    // A text that begins like a number is a number written wrong, not a name.
    const char *t = text.c_str() + (text[0] == '-' || text[0] == '+');
    if (kind == PARSER_STRING && !std::isdigit((unsigned char)*t)) {
        // db_value_resolved reads the flag that dbvalue_set_string sets when an integer define or
        // an enumeration member matched.
        dbvalue_set(v, node);
        if (db_value_resolved()) return true;
        // A number once string defines are put in.
        if (std::strcmp(v->value_str, text.c_str()) != 0 && !db_int_text(v->value_str, std::strlen(v->value_str), &n)) {
            dbvalue_set_exact(v, n);
            return true;
        }
        // The lookup only chooses the message: a define of that name exists, but its text did not
        // become a number.
        const db_define_st *d = db_define_find(&dev_db, text.c_str());
        if (d)
            job_error("%s '%s' names a define that is no number (it gives '%s').\n", where(obj_name, key).c_str(),
                      text.c_str(), v->value_str);
        else
            job_error("%s '%s' is no number and names no define.\n", where(obj_name, key).c_str(), text.c_str());
    } else if (kind == PARSER_INT || kind == PARSER_STRING) {
        // Reached for a string starting with a digit, or an integer node that db_int_text refused.
        // why names the reason, such as the octal note for '09'.
        job_error("%s '%s' %s.\n", where(obj_name, key).c_str(), text.c_str(), why);
    } else {
        job_error("%s is not a number.\n", where(obj_name, key).c_str());
    }
    // Every failure path frees v and marks the run failed, so callers need only check the return.
    dbvalue_free(v);
    db_mark_failed();
    return false;
}

static bool range_ok(const dbvalue_st *v, const char *obj_name, const char *key, int64_t lo, int64_t hi,
                     std::string shown)
{
    // Unset values pass: a key the document left out has nothing to check.
    if (!dbvalue_is_set(v) || (v->value_exact >= lo && v->value_exact <= hi)) return true;
    int64_t n = 0;
    if (db_int_text(shown.data(), shown.size(), &n)) shown = "'" + shown + "'"; // a name, not a number
    // n stays 0 for a name, so a name with a nonzero value gets its number added: 'SPEED'
    // resolving to 300 shows as 'SPEED' (300). '0x100' read as 256 needs nothing added.
    if (n != v->value_exact) shown += " (" + std::to_string(v->value_exact) + ")";
    // The upper bound is also printed in hex, e.g. 0..255 (0xff) for an 8-bit unsigned type.
    job_error("%s %s is outside %" PRIi64 "..%" PRIi64 " (0x%" PRIx64 ").\n", where(obj_name, key).c_str(),
              shown.c_str(), lo, hi, (uint64_t)hi);
    db_mark_failed();
    return false;
}

bool db_check_range(const dbvalue_st *v, const char *obj_name, const char *key, int64_t lo, int64_t hi)
{
    // Shows the text as stored after define resolution, such as a generated symbol, not the
    // document's spelling.
    return range_ok(v, obj_name, key, lo, hi, v->value_str);
}

bool db_read_in_range(dbvalue_st *v, parser_node_st node, const char *obj_name, const char *key, int64_t lo, int64_t hi)
{
    // Named as the document wrote it.
    return db_read_number(v, node, obj_name, key) && range_ok(v, obj_name, key, lo, hi, raw_text(node));
}

static std::string c_ident(const char *text)
{
    // db_c_ident writes at most out.size() bytes; the string is then cut at the first terminator
    // it wrote.
    std::string out(std::strlen(text) + 1, '\0');
    db_c_ident(text, out.data(), out.size());
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string db_expand_string_defines(db_st *db, const char *text, bool *endless)
{
    std::string s = text;
    // A define is matched in the form the generated header uses: the device symbol, '_', and the
    // define's name as db_c_ident writes it.
    const std::string dev_sym = db_dev_symbol(db);
    if (endless) *endless = false;
    // A define's text may name another, one level a round: a chain of every define ends within the
    // bound, so a text still changing after it names itself (the compiler would leave that name
    // undeclared). The size bound stops defines that double each other.
    for (int round = 0;; ++round) {
        // Leaving on a bound returns the partly expanded text with *endless set. A caller that
        // passes a null endless gets only the text.
        if (round > DB_DEFINE_MAX_COUNT || s.size() > 65536) {
            if (endless) *endless = true;
            break;
        }
        std::string out;
        bool changed = false;
        for (size_t i = 0; i < s.size();) {
            unsigned char c = (unsigned char)s[i];
            // Any other character that is not a letter is copied one at a time, while a digit
            // starts a run that is copied whole.
            if (!std::isalpha(c) && c != '_') {
                // A number's letters (0x1F, 10u) are no name.
                size_t j = i + 1;
                if (std::isdigit(c))
                    while (j < s.size() && (std::isalnum((unsigned char)s[j]) || s[j] == '_')) ++j;
                out.append(s, i, j - i);
                i = j;
                continue;
            }
            size_t j = i;
            while (j < s.size() && (std::isalnum((unsigned char)s[j]) || s[j] == '_')) ++j;
            const std::string word = s.substr(i, j - i);
            const db_define_st *found = nullptr;
            // Only string defines are expanded. The defines are searched in buffer order, and the
            // first whose symbol equals the word wins.
            for (uint16_t k = 0; k < db->defines.len && !found; ++k) {
                const db_define_st &d = db->defines_buffer[k];
                if (d.type == DB_DEFINE_STRING && word == dev_sym + "_" + c_ident(d.name)) found = &d;
            }
            // The inserted text is scanned again in the next round, so a define whose text names
            // another expands one level per round.
            if (found) {
                out += found->str;
                changed = true;
            } else {
                out += word;
            }
            i = j;
        }
        s = out;
        // A round that replaced nothing ends the loop, leaving no define symbol in the result.
        if (!changed) break;
    }
    return s;
}

// What the generated table may take as a data pointer: an address, never a statement.
static const char *address_problem(const char *text)
{
    const char *p = text;
    // problem records the first reason a name or number was refused. The lambdas set it, and the
    // caller returns it in place of the generic phrase.
    const char *problem = nullptr;
    auto blanks = [&] {
        while (*p == ' ') ++p;
    };
    auto word = [&](bool member) {
        if (!std::isalpha((unsigned char)*p) && *p != '_') return false;
        const char *s = p;
        while (std::isalnum((unsigned char)*p) || *p == '_') ++p;
        const std::string w(s, p);
        // The reason from db_c_name_problem is kept; the header check below runs only when it gave
        // none.
        if (const char *why = db_c_name_problem(w.c_str())) problem = why;
        // A member may share a name with anything; a variable or an index may not name a macro, a
        // type or a function of the headers (&NULL, &bool, &EOF).
        if (!problem && !member && db_name_declared_by_headers(w.c_str()))
            problem = "names what a C or library header defines, not a variable";
        return !problem;
    };
    // An integer constant of C: the number forms, and the suffixes u and l.
    auto number = [&] {
        if (!std::isdigit((unsigned char)*p)) return false;
        // The whole letter-and-digit run is taken, then trailing u, U, l and L suffixes are
        // dropped before parsing. So '10ul' reads as 10 and '0x1Fu' as 31, while '12ab' fails.
        const char *s = p;
        while (std::isalnum((unsigned char)*p)) ++p;
        const char *e = p;
        while (e > s && std::strchr("uUlL", e[-1])) --e;
        int64_t n = 0;
        if (db_int_text(s, (size_t)(e - s), &n)) problem = "holds a number C does not read as an integer";
        return !problem;
    };
    blanks();
    const char *start = p;
    // A text starting with a digit must be a single integer constant and nothing else, so '4 + x'
    // is refused.
    if (number()) {
        blanks();
        if (*p != '\0') return "is not an address";
        // Written as 0, 00, 0x0 or 0u alike, the table would hold a null pointer: writes to the object dropped.
        int64_t n = 1;
        const char *e = start;
        while (std::isalnum((unsigned char)*e)) ++e;
        while (e > start && std::strchr("uUlL", e[-1])) --e;
        if (!db_int_text(start, (size_t)(e - start), &n) && n == 0) return "is zero, a null pointer";
        return nullptr;
    }
    // A digit-led text that number() refused carries its reason; a text not starting with a digit
    // leaves problem null.
    if (problem) return problem;
    // At most one '&' comes before the variable name: 'x', '&x' and '& x' are all accepted.
    if (*p == '&') ++p;
    blanks();
    if (!word(false)) return problem ? problem : "is not an address";
    // Any chain of .member, ->member and [index] may follow, e.g. '&cfg.rx[2].val' or 'p->buf[N]'.
    // The text must end right after the last part.
    for (;;) {
        blanks();
        if (*p == '.' || (p[0] == '-' && p[1] == '>')) {
            p += *p == '.' ? 1 : 2;
            blanks();
            if (!word(true)) return problem ? problem : "is not an address";
        } else if (*p == '[') {
            ++p;
            blanks();
            // An index is either a name checked as a variable or a C integer constant. Expressions
            // such as 'i+1' are refused at the '+'.
            if (!word(false) && !number()) return problem ? problem : "is not an address";
            blanks();
            if (*p++ != ']') return "is not an address";
        } else {
            return *p == '\0' ? nullptr : "is not an address";
        }
    }
}

const char *db_pointer_problem(db_st *db, const char *text)
{
    // Keeps the returned message; it is valid until the next failing call.
    static std::string why;
    bool endless = false;
    // The text is checked as the compiler would see it, after string defines are substituted.
    const std::string expanded = db_expand_string_defines(db, text, &endless);
    if (endless) return "names string defines that name each other without end";
    const char *problem = address_problem(expanded.c_str());
    if (!problem) return nullptr;
    why = problem;
    // The expanded form is added only when substitution changed the text, so the reader sees both
    // spellings.
    if (expanded != text) why += " once its defines are put in ('" + expanded + "')";
    return why.c_str();
}

static bool check_values(const char *obj, const char *type_str, uint8_t type, const dbvalue_st *const *values,
                         const char *const *keys, size_t count)
{
    int64_t lo = 0, hi = 0;
    // Types that db_type_range gives no bounds for are not range-checked: strings and widths other
    // than 1, 2 or 4 bytes.
    if (!db_type_range(type_str, type, &lo, &hi)) return true;
    bool ok = true;
    // ok is combined after the call, so every value is checked and reported even after a failure.
    for (size_t i = 0; i < count; ++i) ok = db_check_range(values[i], obj, keys[i], lo, hi) && ok;
    return ok;
}

static std::string shown(const dbvalue_st &v)
{
    int64_t n = 0;
    std::string s = v.value_str;
    // The exact number is added when the text is not a plain number or reads as a different one.
    // 'SPEED' becomes 'SPEED (300)', while '0x10' stays as it is.
    if (db_int_text(s.data(), s.size(), &n) || n != v.value_exact) s += " (" + std::to_string(v.value_exact) + ")";
    return s;
}

// A default the object's own limits refuse, or limits that hold nothing: the firmware would start
// with a value its own checks refuse (checkers of device descriptions refuse the same).
static bool limits_hold(const char *obj, const dbvalue_st &min, const dbvalue_st &max, const dbvalue_st &def)
{
    // A limit left unset is open on its side.
    const bool lo = dbvalue_is_set(&min), hi = dbvalue_is_set(&max);
    // Limits that contain nothing, e.g. min 10 with max 5, are reported alone, and the default is
    // not checked against them.
    if (lo && hi && min.value_exact > max.value_exact) {
        job_error("Object '%s': \"min\" %s is above its \"max\" %s.\n", obj, shown(min).c_str(), shown(max).c_str());
        return false;
    }
    // An unset default passes; otherwise it must lie within each limit that is set.
    if (!dbvalue_is_set(&def) ||
        ((!lo || def.value_exact >= min.value_exact) && (!hi || def.value_exact <= max.value_exact)))
        return true;
    // An unset limit prints as empty, giving e.g. '..100' when only max is set.
    job_error("Object '%s': \"default\" %s is outside its limits %s..%s.\n", obj, shown(def).c_str(),
              lo ? shown(min).c_str() : "", hi ? shown(max).c_str() : "");
    return false;
}

static bool check_object(db_st *db, db_obj_st &o)
{
    const char *name = o.name.value_str;
    const uint8_t type = o.obj.type;
    bool ok = true;
    // Objects come in three kinds: scalars, strings, and arrays whose limits live on their
    // elements.
    if (!canopen_type_is_array(type) && type != CANOPEN_STRING) {
        // The value is the default's copy unless an entry gave them apart; one message is enough.
        const bool same = o.value.value_exact == o.def.value_exact && !std::strcmp(o.value.value_str, o.def.value_str);
        const dbvalue_st *values[] = {&o.def, &o.min, &o.max, &o.value};
        const char *keys[] = {"default", "min", "max", "value"};
        // When value equals default, only the first three keys are checked, so a bad default is
        // not reported twice.
        ok = check_values(name, o.type_str, type, values, keys, same ? 3 : 4);
        // The limits are compared only when the range check passed.
        ok = ok && limits_hold(name, o.min, o.max, o.def) && (same || limits_hold(name, o.min, o.max, o.value));
    } else if (type == CANOPEN_STRING) {
        // A string must have room for at least one byte, and its size must fit in 16 bits.
        ok = db_check_range(&o.string_len, name, "stringsize", 1, 0xFFFF);
        size_t def_len = std::strlen(o.string_def.value_str);
        // The default needs its length plus a terminator, so 'abc' needs a stringsize of 4 or
        // more.
        if (ok && dbvalue_is_set(&o.string_def) && dbvalue_is_set(&o.string_len) &&
            (int64_t)def_len + 1 > o.string_len.value_exact) {
            job_error("Object '%s': the default of %zu characters and its terminator do not fit \"stringsize\" %" PRIi64
                      ".\n",
                      name, def_len, o.string_len.value_exact);
            ok = false;
        }
    } else {
        // arraysize may be 0..DB_ARRAY_MAX_ELEMENTS. An array with no element entries is refused
        // whatever its size.
        ok = db_check_range(&o.array_max_size, name, "arraysize", 0, DB_ARRAY_MAX_ELEMENTS);
        if (!o.child_ptr) {
            job_error("Array object '%s' has no elements.\n", name);
            ok = false;
        }
        for (const db_array_child_st *c = o.child_ptr; c; c = c->next_sibling) {
            // Element messages name the array and the element together, as 'ARR elem'.
            const std::string cname = std::string(name) + " " + c->name.value_str;
            const dbvalue_st *values[] = {&c->min, &c->max, &c->def};
            const char *keys[] = {"min", "max", "default"};
            // Elements take the array's type for their range, and ok is kept so that every element
            // is reported.
            ok = check_values(cname.c_str(), o.type_str, type, values, keys, 3) &&
                 limits_hold(cname.c_str(), c->min, c->max, c->def) && ok;
        }
    }
    // An unset or empty dataptr is not checked.
    if (dbvalue_is_set(&o.dataptr) && o.dataptr.value_str[0]) {
        if (const char *why = db_pointer_problem(db, o.dataptr.value_str)) {
            // Written into the generated table as it stands: anything but an address would be code.
            job_error("Object '%s': \"dataptr\" '%s' %s (a name, '&' and a name, member or index access, or a "
                      "number).\n",
                      name, o.dataptr.value_str, why);
            ok = false;
        }
    }
    return ok;
}

bool db_check_objects(db_st *db)
{
    bool ok = true;
    // Every object is checked even after one fails, so one run lists all errors; db_mark_failed is
    // called once at the end.
    for (uint16_t i = 0; i < db->objects.len; ++i) ok = check_object(db, db->objects_buffer[i]) && ok;
    if (!ok) db_mark_failed();
    return ok;
}

bool db_type_range(const char *type_str, uint8_t type, int64_t *lo, int64_t *hi)
{
    // Only 1, 2 and 4 byte types get bounds. Other widths and strings return false and leave lo
    // and hi unwritten.
    unsigned bytes = canopen_type_width(type);
    if (type == CANOPEN_STRING || (bytes != 1 && bytes != 2 && bytes != 4)) return false;
    // Signedness is read from the type text, which must contain SIGNED but not UNSIGNED; a null
    // text counts as unsigned.
    bool is_signed = type_str && std::strstr(type_str, "SIGNED") && !std::strstr(type_str, "UNSIGNED");
    unsigned bits = 8 * bytes;
    // For 2 signed bytes this gives -32768..32767, and for 4 unsigned bytes 0..4294967295, which
    // still fits in int64_t.
    if (is_signed) {
        *lo = -(int64_t(1) << (bits - 1));
        *hi = (int64_t(1) << (bits - 1)) - 1;
    } else {
        *lo = 0;
        *hi = (int64_t(1) << bits) - 1;
    }
    return true;
}

bool db_check_duplicates(db_st *db)
{
    bool ok = true;
    for (uint16_t i = 0; i < db->objects.len; ++i) {
        const db_obj_st &a = db->objects_buffer[i];
        // Arrays and strings take their whole index, so any other object at that index clashes
        // with them whatever its sub-index.
        bool a_whole = canopen_type_is_array(a.obj.type) || a.obj.type == CANOPEN_STRING;
        // Each pair is compared once, with k after i, and every clashing pair is reported; the
        // search is quadratic in the object count.
        for (uint16_t k = (uint16_t)(i + 1); k < db->objects.len; ++k) {
            const db_obj_st &b = db->objects_buffer[k];
            if (a.obj.main_index != b.obj.main_index) continue;
            bool b_whole = canopen_type_is_array(b.obj.type) || b.obj.type == CANOPEN_STRING;
            // Two scalars clash only when they have the same sub-index.
            if (!a_whole && !b_whole && a.obj.sub_index != b.obj.sub_index) continue;
            // When one of the pair is whole, the sub-index shown is the scalar's; when both are
            // whole, it is b's.
            job_error("Objects '%s' and '%s' both take index 0x%x sub-index %u.\n", a.name.value_str, b.name.value_str,
                      (unsigned)a.obj.main_index, (unsigned)(a_whole ? b.obj.sub_index : a.obj.sub_index));
            ok = false;
        }
    }
    if (!ok) db_mark_failed();
    return ok;
}
