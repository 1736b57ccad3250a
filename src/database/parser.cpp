// Document parser: format by file name, whole-file loading, the readers' syntax passes with the place
// of a refusal, and one query and writer interface over the JSON and YAML modules. See parser.h.
#include "database/parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kr_bytes.h"
#include "kr_rtos.h"

namespace {

// Holds the message of the most recent failure; every public call that fails overwrites it, and
// the reading and writing calls reset it to "no error" when they succeed.
char last_error[PARSER_ERROR_LENGTH] = "no error";

// vsnprintf cuts a message longer than PARSER_ERROR_LENGTH - 1 characters and still terminates it,
// so last_error always holds a C string. The format attribute lets the compiler check the
// arguments against fmt.
__attribute__((format(printf, 1, 2))) void set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(last_error, sizeof last_error, fmt, ap);
    va_end(ap);
}

void clear_error() { set_error("no error"); }

// Leaves an empty string, so a caller that ignores the false return reads "" rather than old text.
// Nothing is written when there is no buffer or no room in it.
void clear_dest(char *dest, uint32_t dest_length)
{
    if (dest != nullptr && dest_length > 0) dest[0] = '\0';
}

// The same six characters isspace accepts in the C locale, without depending on the current
// locale.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The five accepted codes pass through unchanged, so the reader's codes for them must have the
// same values as parser_types_e. Any other code, for example the one the YAML reader gives for a
// kind this interface has no type for, becomes PARSER_UNSUPPORTED.
parser_types_e from_reader_type(int t)
{
    switch (t) {
    case PARSER_OBJECT:
    case PARSER_ARRAY:
    case PARSER_INT:
    case PARSER_BOOL:
    case PARSER_STRING: return static_cast<parser_types_e>(t);
    default: return PARSER_UNSUPPORTED;
    }
}

// A JSON node is only a pointer into the parsed text, so it stays usable only while that text is
// kept unchanged.
parser_node_st json_node(char *p)
{
    parser_node_st n{};
    n.format = PARSER_FORMAT_JSON;
    n.json = p;
    return n;
}

parser_node_st yaml_node(kr_yaml_node_st y)
{
    // A null YAML pointer becomes the one invalid node, so an invalid node looks the same
    // whichever format it came from.
    if (y.ptr == nullptr) return parser_node_invalid();
    parser_node_st n{};
    n.format = PARSER_FORMAT_YAML;
    n.yaml = y;
    return n;
}

bool is_yaml(const parser_node_st &n) { return n.format == PARSER_FORMAT_YAML; }

// The 1-based line and column (in characters) of pos in text.
void position_of(const char *text, const char *pos, uint32_t *line, uint32_t *column)
{
    *line = 1;
    const char *line_start = text;
    for (const char *p = text; p < pos; ++p) {
        if (*p == '\n') {
            ++*line;
            line_start = p + 1;
        }
    }
    *column = 1;
    for (const char *p = line_start; p < pos; ++p) {
        // UTF-8 continuation bytes have 10 as their top two bits and are skipped, so each
        // character counts once.
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++*column;
    }
}

// A quoted YAML scalar is typed as the JSON reader types a quoted value, so that twins agree: digits,
// or "0x" and hexadecimal digits, are an integer (the YAML writer quotes hexadecimal values too).
bool yaml_is_quoted_number(kr_yaml_node_st y)
{
    const char *p = kr_yamlreader_get_string_ptr(y);
    const uint32_t n = kr_yamlreader_get_raw_len(y);
    // Comparing p with y.ptr keeps p[-1] from reading before the node's own text. The character
    // before the string must be a quote for the value to count as quoted.
    if (p == nullptr || n == 0 || p == y.ptr || (p[-1] != '"' && p[-1] != '\'')) return false;
    uint32_t i = 0;
    // Example: quoted "0x1f" gives n = 4, the hex loop stops at i = 4, and the value is an
    // integer. Quoted "12a" stops at i = 2 and stays a string. A sign is not accepted, so quoted
    // "-5" is a string.
    if (n >= 2 && p[0] == '0' && p[1] == 'x') {
        for (i = 2; i < n && std::isxdigit(static_cast<unsigned char>(p[i])); ++i) {
        }
    } else {
        while (i < n && std::isdigit(static_cast<unsigned char>(p[i]))) ++i;
    }
    return i == n;
}

// A root or element array starts with '['. A member array starts with its quoted name, so for a
// member the reader's type is asked.
bool json_is_array(char *node) { return node[0] == '[' || kr_jsonreader_get_type(node) == JSON_ARRAY; }

// The index-th child of a YAML node; indexes the reader's 16-bit signed index cannot take are walked.
kr_yaml_node_st yaml_child(kr_yaml_node_st y, uint32_t index)
{
    // The reader's index is a signed 16-bit value, so indexes up to 32767 go to it directly.
    if (index <= INT16_MAX) return kr_yamlreader_get_child(y, static_cast<int16_t>(index));
    // Example: index 32770 starts at child 32767 and takes three sibling steps. If a step fails,
    // an empty node is returned, and yaml_node turns it into an invalid node.
    kr_yaml_node_st c = kr_yamlreader_get_child(y, INT16_MAX);
    for (uint32_t i = INT16_MAX; c.ptr != nullptr && i < index; ++i) {
        if (!kr_yamlreader_get_next_sibling(c, &c)) return kr_yaml_node_st{};
    }
    return c;
}

// Checked before opening: opening a FIFO would wait for a writer.
bool is_regular_file(const char *path)
{
    // stat follows symbolic links, so a link to a regular file passes.
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// True when a JSON node is an object member ("name":value) rather than the root or an element.
// The value of a member (after its name and ':'), or null when node is no member.
const char *json_member_value(const char *node)
{
    // Example: in "a\"b":5, the escaped quote is stepped over and the result points at '5'. A
    // string element such as "x", has ',' after its closing quote and gives null. No space is
    // skipped before ':', which matches the compacted text the JSON reader leaves.
    if (node[0] != '"') return nullptr;
    const char *p = node + 1;
    while (*p != '\0' && *p != '"') p += (p[0] == '\\' && p[1] != '\0') ? 2 : 1;
    return (*p == '"' && p[1] == ':') ? p + 2 : nullptr;
}

bool json_is_member(const char *node) { return json_member_value(node) != nullptr; }

} // namespace

extern "C" {

// Null, a name without a dot, and any extension other than yaml or yml all give JSON. The
// extension is compared case-insensitively, so "CONF.YML" is YAML. The last dot may sit in a
// directory name: "dir.d/file" gives "d/file" and so JSON.
parser_formats_e parser_format_from_filename(const char *filename)
{
    if (filename == nullptr) return PARSER_FORMAT_JSON;
    const char *dot = std::strrchr(filename, '.');
    if (dot == nullptr) return PARSER_FORMAT_JSON;
    // ext is zero-filled and takes at most 7 characters, so it stays terminated.
    char ext[8] = {};
    for (size_t i = 0; i < 7 && dot[1 + i] != '\0'; ++i)
        ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(dot[1 + i])));
    // A longer extension only matches when its first 7 characters do, so compare the whole rest.
    if (std::strlen(dot + 1) > 7) return PARSER_FORMAT_JSON;
    return (std::strcmp(ext, "yaml") == 0 || std::strcmp(ext, "yml") == 0) ? PARSER_FORMAT_YAML : PARSER_FORMAT_JSON;
}

// Every value other than PARSER_FORMAT_YAML is reported as JSON.
const char *parser_format_to_str(parser_formats_e format) { return format == PARSER_FORMAT_YAML ? "YAML" : "JSON"; }

const char *parser_type_to_str(parser_types_e type)
{
    switch (type) {
    case PARSER_OBJECT: return "OBJECT";
    case PARSER_ARRAY: return "ARRAY";
    case PARSER_UNSUPPORTED: return "UNSUPPORTED";
    case PARSER_INT: return "INT";
    case PARSER_BOOL: return "BOOL";
    case PARSER_STRING: return "STRING";
    }
    // Reached only for a value outside the enumeration.
    return "UNDEFINED";
}

// Tries json, then yaml, then yml, and stops at the first regular file that opens for reading;
// dest then holds that path. If none is found, dest holds the .json path so the caller can create
// it, or "" when that path does not fit.
bool parser_find_file(const char *directory, const char *base_name, char *dest, size_t dest_length)
{
    if (directory == nullptr || base_name == nullptr || dest == nullptr || dest_length == 0) return false;
    static const char *const exts[] = {"json", "yaml", "yml"};
    for (const char *ext : exts) {
        const int n = std::snprintf(dest, dest_length, "%s/%s.%s", directory, base_name, ext);
        // A path cut short by snprintf could name some other file, so it is skipped.
        if (n < 0 || static_cast<size_t>(n) >= dest_length) continue; // never open a cut path
        if (!is_regular_file(dest)) continue;
        // Checked again on the opened file, because the name may have changed since the stat.
        // Opening for reading also proves the file can be read.
        FILE *f = std::fopen(dest, "rb");
        if (f == nullptr) continue;
        struct stat st {};
        const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
        std::fclose(f);
        if (regular) return true;
    }
    const int n = std::snprintf(dest, dest_length, "%s/%s.json", directory, base_name);
    if (n < 0 || static_cast<size_t>(n) >= dest_length) dest[0] = '\0';
    return false;
}

// On success, *text_buffer receives the malloc'ed text, and every node points into it. The caller
// frees it only after the last use of any node. On failure nothing stays allocated, and last_error
// names the file.
parser_node_st parser_read_file(const char *path, char **text_buffer)
{
    // Cleared first, so that no failure path leaves a stale pointer behind.
    if (text_buffer != nullptr) *text_buffer = nullptr;
    if (path == nullptr) {
        set_error("no file was given");
        return parser_node_invalid();
    }
    // Checked before opening: opening a FIFO would wait for a writer.
    struct stat pre {};
    // When stat itself fails, for example for a missing file, fopen below reports the error
    // instead.
    if (stat(path, &pre) == 0 && !S_ISREG(pre.st_mode)) {
        set_error("the file could not be opened: it is not a regular file");
        return parser_node_invalid();
    }
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        set_error("the file could not be opened");
        return parser_node_invalid();
    }
    struct stat st {};
    // The opened descriptor is checked again, since the path may have changed between the stat and
    // the open.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        set_error("the file could not be opened: it is not a regular file");
        return parser_node_invalid();
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        set_error("the size of the file could not be determined");
        return parser_node_invalid();
    }
    // An empty file is refused here rather than handed to a reader.
    if (size < 1) {
        std::fclose(f);
        set_error("the file is empty");
        return parser_node_invalid();
    }
    // The readers count in 32 bits.
    char *buf = static_cast<unsigned long>(size) < UINT32_MAX - 1u
                    ? static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1))
                    : nullptr;
    // Null means either the size plus terminator would not fit the readers' 32-bit counts or
    // malloc failed. Both cases are reported as not fitting in memory.
    if (buf == nullptr) {
        std::fclose(f);
        set_error("the file does not fit in memory (%ld bytes)", size);
        return parser_node_invalid();
    }
    const size_t got = std::fread(buf, 1, static_cast<size_t>(size), f);
    std::fclose(f);
    // A short read is refused, so a partly read file is never parsed.
    if (got != static_cast<size_t>(size)) {
        std::free(buf);
        set_error("the file could not be read to the end");
        return parser_node_invalid();
    }
    // The buffer has size + 1 bytes, so the terminator fits after the last byte.
    buf[size] = '\0';
    const size_t text_length = std::strlen(buf);
    if (text_length < static_cast<size_t>(size)) {
        // The readers take C strings: the rest would be lost without a word.
        uint32_t line = 0, column = 0;
        position_of(buf, buf + text_length, &line, &column);
        std::free(buf);
        set_error("%s:%u:%u: a NUL byte, which no text document holds", path, line, column);
        return parser_node_invalid();
    }
    // The format comes from the name alone; the content is not inspected.
    const parser_node_st root = parser_read_buffer(buf, text_length, parser_format_from_filename(path));
    if (!parser_node_is_valid(root)) {
        std::free(buf);
        // Syntax errors come as LINE:COLUMN: reason; the file's name makes them FILE:LINE:COLUMN.
        const std::string reason = last_error;
        // Example: "3:7: unexpected ','" becomes "conf.json:3:7: unexpected ','", while "the YAML
        // document has no root node" becomes "conf.yaml: the YAML document has no root node".
        if (!reason.empty() && std::isdigit(static_cast<unsigned char>(reason[0])))
            set_error("%s:%s", path, reason.c_str());
        else
            set_error("%s: %s", path, reason.c_str());
        return root;
    }
    // Ownership passes to the caller only here; every failure above has already freed buf.
    if (text_buffer != nullptr) *text_buffer = buf;
    return root;
}

// Parses in place, so text must be writable and outlive the nodes. When it holds no NUL within
// length, text[length] is written, so the buffer needs length + 1 bytes.
parser_node_st parser_read_buffer(char *text, size_t length, parser_formats_e format)
{
    if (text == nullptr) {
        set_error("there is nothing to parse");
        return parser_node_invalid();
    }
    // The text ends at the first NUL within length, or at length itself.
    size_t n = strnlen(text, length);
    if (n == length) text[length] = '\0';
    // A UTF-8 byte-order mark is skipped, so positions and nodes count from the first byte after
    // it.
    if (n >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        text += 3;
        n -= 3;
    }
    // Both readers take 32-bit lengths, and the YAML reader gets n + 1.
    if (n >= UINT32_MAX - 1u) {
        set_error("the document is too large (%zu bytes)", n);
        return parser_node_invalid();
    }
    kr_doc_error_st err{};
    if (format == PARSER_FORMAT_YAML) {
        // The YAML reader is given the buffer's size, terminator included.
        const kr_errors_e e = kr_yamlreader_parse(text, static_cast<uint32_t>(n + 1), &err);
        if (e != ERR_NONE) {
            // Only a syntax error carries a position; any other reader failure gets a general
            // message.
            if (e == KR_YAML_ERR_SYNTAX)
                set_error("%u:%u: %s", err.line, err.column, err.reason);
            else
                set_error("the YAML document could not be parsed");
            return parser_node_invalid();
        }
        const parser_node_st root = yaml_node(kr_yamlreader_get_root(text));
        if (!parser_node_is_valid(root)) {
            set_error("the YAML document has no root node");
            return root;
        }
        // The message of an earlier failure is cleared on success.
        clear_error();
        return root;
    }
    const char *first = text;
    while (is_ws(*first)) ++first;
    // The JSON root must be an object. Empty or whitespace-only text goes on to the reader.
    // Example: "  [1]" gives "1:3: the document is not a JSON object".
    if (*first != '\0' && *first != '{') {
        uint32_t line = 0, column = 0;
        position_of(text, first, &line, &column);
        set_error("%u:%u: the document is not a JSON object", line, column);
        return parser_node_invalid();
    }
    // Unlike the YAML reader, the JSON reader is given the length without the terminator.
    if (kr_jsonreader_parse(text, static_cast<uint32_t>(n), &err) != ERR_NONE) {
        set_error("%u:%u: %s", err.line, err.column, err.reason);
        return parser_node_invalid();
    }
    // Compaction moved the root's '{' to the first character.
    clear_error();
    return json_node(text);
}

// The pointer always names the same buffer; its text changes with the next failing or successful
// call.
const char *parser_last_error(void) { return last_error; }

// Returns false for an invalid node and for objects and arrays, since parser_get_raw gives them no
// text.
bool parser_is_null(parser_node_st node)
{
    if (!parser_node_is_valid(node)) return false;
    uint32_t len = 0;
    const char *raw = parser_get_raw(node, &len);
    if (raw == nullptr) return false;
    const std::string_view t(raw, len);
    // The JSON reader types null as it types a number.
    if (node.format == PARSER_FORMAT_JSON) return parser_get_type(node) == PARSER_INT && t == "null";
    if (parser_get_type(node) != PARSER_STRING) return false;
    const char *p = kr_yamlreader_get_string_ptr(node.yaml);
    // A quote just before the text marks a quoted scalar, so "null" in quotes is a string and not
    // null.
    const bool quoted = p != nullptr && p != node.yaml.ptr && (p[-1] == '"' || p[-1] == '\'');
    return !quoted && (t == "null" || t == "Null" || t == "NULL" || t == "~");
}

// A signal that ends the run between the temporary file and its rename removes the file: only
// async-signal-safe calls, on a path made ready before.
namespace {
// A fixed array, so the handler needs no allocation and reads a path copied in beforehand.
char temp_file_path[4096];
// Atomic, so the handler never sees the flag set before the path copy is complete.
std::atomic<bool> temp_file_armed{false};

void temp_file_on_signal(void)
{
    // unlink is async-signal-safe, which the handler requires.
    if (temp_file_armed.load()) unlink(temp_file_path);
}

void temp_file_arm(const std::string &path)
{
    // The cleanup is registered once per process, however many saves arm it.
    static bool hooked = false;
    // A path that does not fit is not armed, so a signal then leaves that temporary file in place.
    if (path.size() >= sizeof temp_file_path) return;
    // Disarmed while the path is overwritten, so a signal during the copy cannot unlink a
    // half-written name.
    temp_file_armed = false;
    std::memcpy(temp_file_path, path.c_str(), path.size() + 1);
    if (!hooked) kr_add_signal_cleanup(temp_file_on_signal);
    hooked = true;
    temp_file_armed = true;
}

void temp_file_disarm(void) { temp_file_armed = false; }
} // namespace

// Writes text up to its terminator into a new file in the target's folder, forces it to disk, then
// renames it over the target. A reader therefore sees either the old file or the new one whole. On
// any failure the temporary file is removed and the target is left as it was.
bool parser_write_file(const char *path, const char *text)
{
    if (path == nullptr || path[0] == '\0') {
        set_error("no file was given");
        return false;
    }
    if (text == nullptr) {
        set_error("there is nothing to write");
        return false;
    }
    // Save through a symbolic link into the file it names.
    std::string target = path;
    struct stat lst {};
    // Only a symbolic link is resolved. When realpath fails, the link's own path stays the target,
    // and the rename then replaces the link itself.
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char *real = realpath(path, nullptr);
        if (real != nullptr) {
            target = real;
            std::free(real);
        }
    }
    struct stat old {};
    const bool exists = stat(target.c_str(), &old) == 0;
    // A missing file is allowed and becomes a new one; an existing directory or device is refused.
    if (exists && !S_ISREG(old.st_mode)) {
        set_error("the file could not be written: '%s' is not a regular file", path);
        return false;
    }
    const size_t slash = target.rfind('/');
    // folder keeps its trailing slash; an empty folder means the current directory.
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);

    // A new name in the same folder, so the rename replaces the old file in one step.
    static unsigned counter = 0;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // Short, so that a target name at the length limit still leaves room for it.
        tmp = folder + ".krcan_save" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".tmp";
        // New-file permissions are 0666 less the umask; an existing file's mode is copied below.
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        set_error("the file could not be created: %s", std::strerror(errno));
        return false;
    }
    // Armed right after the file exists, so a signal from here until the rename removes it.
    temp_file_arm(tmp);
    // err is evaluated by the caller before close and unlink run, so those calls cannot change the
    // reported errno.
    auto fail = [&](const char *what, int err) {
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        temp_file_disarm();
        set_error("the file could not be %s: %s", what, std::strerror(err));
        return false;
    };
    // Copies the old file's permission bits, including the setuid, setgid and sticky bits, so the
    // saved file keeps them.
    if (exists && fchmod(fd, old.st_mode & 07777) != 0) return fail("written", errno);
    const size_t total = std::strlen(text);
    size_t done = 0;
    // write may write less than asked. EINTR is retried, and a zero-byte write counts as EIO so
    // the loop cannot spin forever.
    while (done < total) {
        const ssize_t w = write(fd, text + done, total - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail("written", errno);
        }
        if (w == 0) return fail("written", EIO);
        done += static_cast<size_t>(w);
    }
    // The data reaches the disk before the name points to it, so a crash after the rename does not
    // leave an empty file.
    if (fsync(fd) != 0) return fail("written", errno);
    const int c = close(fd);
    // Marked closed so fail does not close the descriptor a second time.
    fd = -1;
    if (c != 0) return fail("written", errno);
    // The temporary file is in the target's own folder, so the rename stays within one file system
    // and replaces the target in one step.
    if (rename(tmp.c_str(), target.c_str()) != 0) return fail("saved", errno);
    temp_file_disarm();
    clear_error();
    return true;
}

// The single invalid value: JSON format with a null pointer. parser_node_is_valid rejects it, and
// every query returns its empty result for it.
parser_node_st parser_node_invalid(void)
{
    parser_node_st n{};
    n.format = PARSER_FORMAT_JSON;
    n.json = nullptr;
    return n;
}

bool parser_node_is_valid(parser_node_st node)
{
    return is_yaml(node) ? node.yaml.ptr != nullptr : node.json != nullptr;
}

parser_types_e parser_get_type(parser_node_st node)
{
    if (!parser_node_is_valid(node)) return PARSER_UNSUPPORTED;
    if (!is_yaml(node)) return from_reader_type(kr_jsonreader_get_type(node.json));
    const kr_yaml_types_e t = kr_yamlreader_get_type(node.yaml);
    // A quoted YAML number is reported as INT, matching how the JSON reader types the same quoted
    // value.
    if (t == YAML_STRING && yaml_is_quoted_number(node.yaml)) return PARSER_INT;
    return from_reader_type(t);
}

int32_t parser_get_int(parser_node_st node)
{
    // An invalid node reads as 0, which is also a possible stored value; check validity or type
    // first to tell them apart.
    if (!parser_node_is_valid(node)) return 0;
    return is_yaml(node) ? kr_yamlreader_get_int(node.yaml) : kr_jsonreader_get_int(node.json);
}

bool parser_get_bool(parser_node_st node)
{
    if (!parser_node_is_valid(node)) return false;
    return is_yaml(node) ? kr_yamlreader_get_bool(node.yaml) : kr_jsonreader_get_bool(node.json);
}

bool parser_get_string(parser_node_st node, char *dest, uint32_t dest_length)
{
    if (!parser_node_is_valid(node) || dest == nullptr || dest_length == 0) {
        clear_dest(dest, dest_length);
        return false;
    }
    return is_yaml(node) ? kr_yamlreader_get_string(node.yaml, dest, dest_length)
                         : kr_jsonreader_get_string(node.json, dest, dest_length);
}

uint32_t parser_get_string_len(parser_node_st node)
{
    if (!parser_node_is_valid(node)) return 0;
    return is_yaml(node) ? kr_yamlreader_get_string_len(node.yaml) : kr_jsonreader_get_string_len(node.json);
}

char *parser_get_string_ptr(parser_node_st node)
{
    if (!parser_node_is_valid(node)) return nullptr;
    return is_yaml(node) ? kr_yamlreader_get_string_ptr(node.yaml) : kr_jsonreader_get_string_ptr(node.json);
}

// Gives a scalar's text without conversion, and null with length 0 for objects, arrays and
// unsupported nodes; length must not be null. Example: for the member "n":42,"m":1, the value
// starts at "42", and strcspn stops at ',' for a length of 2.
const char *parser_get_raw(parser_node_st node, uint32_t *length)
{
    *length = 0;
    const parser_types_e t = parser_get_type(node);
    if (t == PARSER_OBJECT || t == PARSER_ARRAY || t == PARSER_UNSUPPORTED) return nullptr;
    const char *s = parser_get_string_ptr(node);
    if (is_yaml(node)) {
        *length = kr_yamlreader_get_raw_len(node.yaml);
        return s;
    }
    if (s != nullptr) {
        *length = parser_get_string_len(node);
        return s;
    }
    // A JSON non-string scalar has no string pointer, so its text starts after the member name, or
    // at the node itself for an element.
    const char *v = json_member_value(node.json);
    if (v == nullptr) v = node.json;
    *length = static_cast<uint32_t>(std::strcspn(v, ",]}"));
    return v;
}

// An element of a JSON array gets an empty name and true, rather than its own text as a name.
bool parser_get_obj_name(parser_node_st node, char *dest, uint32_t dest_length)
{
    if (!parser_node_is_valid(node) || dest == nullptr || dest_length == 0) {
        clear_dest(dest, dest_length);
        return false;
    }
    if (is_yaml(node)) return kr_yamlreader_get_obj_name(node.yaml, dest, dest_length);
    // A string element is no member: its text is not a name.
    if (!json_is_member(node.json)) {
        dest[0] = '\0';
        return true;
    }
    return kr_jsonreader_get_obj_name(node.json, dest, dest_length);
}

parser_node_st parser_find_child(parser_node_st node, const char *name)
{
    if (!parser_node_is_valid(node) || name == nullptr) return parser_node_invalid();
    if (is_yaml(node)) return yaml_node(kr_yamlreader_find_child(node.yaml, name));
    return json_node(kr_jsonreader_find_child(node.json, name));
}

// Returns the first name that repeats an earlier one, copied into dest. Example: for
// {"a":1,"b":2,"a":3}, dest gets "a". Names are compared as read into 256 bytes, so names equal in
// their first 255 characters count as the same.
bool parser_repeated_key(parser_node_st node, char *dest, uint32_t dest_length)
{
    if (parser_get_type(node) != PARSER_OBJECT || dest_length == 0) return false;
    std::vector<std::string> keys;
    for (parser_node_st c = parser_get_child(node, 0); parser_node_is_valid(c);) {
        char key[256] = "";
        parser_get_obj_name(c, key, sizeof key);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            kr_copy_text(dest, dest_length, key);
            return true;
        }
        keys.emplace_back(key);
        if (!parser_get_next_sibling(c, &c)) break;
    }
    return false;
}

// A JSON array is indexed by element and an object by member, each through its own reader call.
parser_node_st parser_get_child(parser_node_st node, uint16_t index)
{
    if (!parser_node_is_valid(node)) return parser_node_invalid();
    if (is_yaml(node)) return yaml_node(yaml_child(node.yaml, index));
    if (json_is_array(node.json)) return json_node(kr_jsonreader_array_at(node.json, index));
    return json_node(kr_jsonreader_get_child(node.json, index));
}

uint32_t parser_get_child_count(parser_node_st node)
{
    if (!parser_node_is_valid(node)) return 0;
    if (is_yaml(node)) return kr_yamlreader_get_child_count(node.yaml);
    if (json_is_array(node.json)) return kr_jsonreader_array_get_size(node.json);
    // A JSON object has no stored member count, so the members are counted by walking siblings
    // from the first one.
    char *c = kr_jsonreader_get_child(node.json, 0);
    if (c == nullptr) return 0;
    uint32_t count = 1;
    while (kr_jsonreader_get_next_sibling(c, &c)) ++count;
    return count;
}

// out may be null to test only whether a next sibling exists.
bool parser_get_next_sibling(parser_node_st node, parser_node_st *out)
{
    if (!parser_node_is_valid(node)) return false;
    if (is_yaml(node)) {
        kr_yaml_node_st n{};
        if (!kr_yamlreader_get_next_sibling(node.yaml, &n) || n.ptr == nullptr) return false;
        if (out != nullptr) *out = yaml_node(n);
        return true;
    }
    char *n = nullptr;
    if (!kr_jsonreader_get_next_sibling(node.json, &n) || n == nullptr) return false;
    if (out != nullptr) *out = json_node(n);
    return true;
}

// Returns the invalid node after the last element, so a loop can stop on parser_node_is_valid.
parser_node_st parser_array_next(parser_node_st element)
{
    parser_node_st next = parser_node_invalid();
    return parser_get_next_sibling(element, &next) ? next : parser_node_invalid();
}

parser_node_st parser_array_at(parser_node_st node, uint32_t index)
{
    if (!parser_node_is_valid(node)) return parser_node_invalid();
    if (is_yaml(node)) return yaml_node(yaml_child(node.yaml, index));
    return json_node(kr_jsonreader_array_at(node.json, index));
}

uint32_t parser_array_get_size(parser_node_st node)
{
    if (!parser_node_is_valid(node)) return 0;
    return is_yaml(node) ? kr_yamlreader_get_child_count(node.yaml) : kr_jsonreader_array_get_size(node.json);
}

parser_types_e parser_array_get_type(parser_node_st node, uint32_t index)
{
    if (!parser_node_is_valid(node)) return PARSER_UNSUPPORTED;
    // YAML has no indexed typing, so the element is fetched and typed like any node, quoted
    // numbers included.
    if (is_yaml(node)) return parser_get_type(parser_array_at(node, index));
    return from_reader_type(kr_jsonreader_array_get_type(node.json, index));
}

int32_t parser_array_get_int(parser_node_st node, uint32_t index)
{
    if (!parser_node_is_valid(node)) return 0;
    if (is_yaml(node)) return parser_get_int(parser_array_at(node, index));
    return kr_jsonreader_array_get_int(node.json, index);
}

bool parser_array_get_bool(parser_node_st node, uint32_t index)
{
    if (!parser_node_is_valid(node)) return false;
    if (is_yaml(node)) return parser_get_bool(parser_array_at(node, index));
    return kr_jsonreader_array_get_bool(node.json, index);
}

bool parser_array_get_string(parser_node_st node, uint32_t index, char *dest, uint32_t dest_length)
{
    if (!parser_node_is_valid(node) || dest == nullptr || dest_length == 0) {
        clear_dest(dest, dest_length);
        return false;
    }
    if (is_yaml(node)) return parser_get_string(parser_array_at(node, index), dest, dest_length);
    return kr_jsonreader_array_get_string(node.json, index, dest, dest_length);
}

// ---- Writer ----

kr_errors_e parser_writer_init(parser_writer_st *writer, char *buffer, uint32_t buffer_length, parser_formats_e format)
{
    // The writer is zeroed first. Any format other than YAML becomes JSON, and buffer receives the
    // whole document.
    if (writer == nullptr) return ERR_NULL_PTR;
    *writer = parser_writer_st{};
    writer->format = format == PARSER_FORMAT_YAML ? PARSER_FORMAT_YAML : PARSER_FORMAT_JSON;
    if (writer->format == PARSER_FORMAT_JSON) return kr_jsonwriter_init(&writer->json, buffer, buffer_length);
    const kr_errors_e e = kr_yamlwriter_init(&writer->yaml, buffer, buffer_length);
    // YAML strings are always quoted. When read back, a quoted value stays a string unless it is
    // all digits or 0x-hex, as yaml_is_quoted_number decides. The option is set even if the init
    // above failed; its error is what is returned.
    kr_yamlwriter_set_quote_strings(&writer->yaml, true);
    return e;
}

kr_errors_e parser_writer_add_string(parser_writer_st *writer, const char *key, const char *value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_add_string(&writer->yaml, key, value);
    return kr_jsonwriter_add_string(&writer->json, key, value);
}

kr_errors_e parser_writer_add_int(parser_writer_st *writer, const char *key, int32_t value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_add_int(&writer->yaml, key, value);
    return kr_jsonwriter_add_int(&writer->json, key, value);
}

kr_errors_e parser_writer_add_int_hex(parser_writer_st *writer, const char *key, uint32_t value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) {
        // Example: 31 becomes "0x1f". "0x" plus at most 8 digits and the terminator fit in 16
        // bytes. Written as a quoted string, it reads back as INT through yaml_is_quoted_number.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", value);
        return kr_yamlwriter_add_string(&writer->yaml, key, hex);
    }
    return kr_jsonwriter_add_int_hex(&writer->json, key, value);
}

kr_errors_e parser_writer_add_uint(parser_writer_st *writer, const char *key, uint32_t value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_add_uint(&writer->yaml, key, value);
    return kr_jsonwriter_add_uint(&writer->json, key, value);
}

kr_errors_e parser_writer_add_bool(parser_writer_st *writer, const char *key, bool value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_add_bool(&writer->yaml, key, value);
    return kr_jsonwriter_add_bool(&writer->json, key, value);
}

kr_errors_e parser_writer_array_add_string(parser_writer_st *writer, const char *value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_seq_add_string(&writer->yaml, value);
    return kr_jsonwriter_array_add_string(&writer->json, value);
}

kr_errors_e parser_writer_array_add_int(parser_writer_st *writer, int32_t value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_seq_add_int(&writer->yaml, value);
    return kr_jsonwriter_array_add_int(&writer->json, value);
}

kr_errors_e parser_writer_array_add_int_hex(parser_writer_st *writer, uint32_t value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", value);
        return kr_yamlwriter_seq_add_string(&writer->yaml, hex);
    }
    // The JSON array call takes a signed value, so values above INT32_MAX are passed through the
    // cast.
    return kr_jsonwriter_array_add_int_hex(&writer->json, static_cast<int32_t>(value));
}

kr_errors_e parser_writer_array_add_bool(parser_writer_st *writer, bool value)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_seq_add_bool(&writer->yaml, value);
    return kr_jsonwriter_array_add_bool(&writer->json, value);
}

kr_errors_e parser_writer_begin_object(parser_writer_st *writer, const char *key)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_begin_map(&writer->yaml, key);
    // A null or empty key opens an unnamed JSON object, as needed for the root or an array
    // element.
    if (key == nullptr || key[0] == '\0') return kr_jsonwriter_begin_object(&writer->json);
    return kr_jsonwriter_begin_object_named(&writer->json, key);
}

kr_errors_e parser_writer_end_object(parser_writer_st *writer)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_end_map(&writer->yaml);
    return kr_jsonwriter_end_object(&writer->json);
}

kr_errors_e parser_writer_begin_array(parser_writer_st *writer, const char *key)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_begin_seq(&writer->yaml, key);
    // A null key is passed as "" to the JSON writer.
    return kr_jsonwriter_begin_array(&writer->json, key == nullptr ? "" : key);
}

kr_errors_e parser_writer_end_array(parser_writer_st *writer)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_end_seq(&writer->yaml);
    return kr_jsonwriter_end_array(&writer->json);
}

// Appends a whole document as one array element. In JSON this is done by the writer; in YAML the
// document is wrapped in a map.
bool parser_writer_array_append_doc(parser_writer_st *writer, char *doc)
{
    if (writer == nullptr || doc == nullptr) return false;
    if (writer->format == PARSER_FORMAT_JSON) return kr_jsonwriter_append_json(&writer->json, doc);
    kr_yaml_st *y = &writer->yaml;
    if (y->start_ptr == nullptr) return false;
    // A document that does not fit whole is taken back whole.
    const kr_yaml_st saved = *y;
    const size_t saved_length = std::strlen(y->start_ptr);
    bool ok = kr_yamlwriter_begin_map(y, nullptr) == ERR_NONE;
    if (ok) {
        ok = kr_yamlwriter_append_yaml(y, doc);
        // end_map runs even when the append failed, and the failure still counts; the restore
        // below then undoes the whole element.
        ok = kr_yamlwriter_end_map(y) == ERR_NONE && ok;
    }
    if (!ok) {
        *y = saved;
        // Cutting the buffer back to its saved length removes any partial output, so the document
        // stays as it was before the call.
        y->start_ptr[saved_length] = '\0';
    }
    return ok;
}

kr_errors_e parser_writer_end(parser_writer_st *writer)
{
    if (writer == nullptr) return ERR_NULL_PTR;
    // Finishes whichever writer init chose; nullptr is passed as the writer's second argument.
    if (writer->format == PARSER_FORMAT_YAML) return kr_yamlwriter_end(&writer->yaml, nullptr);
    return kr_jsonwriter_end(&writer->json, nullptr);
}

} // extern "C"
