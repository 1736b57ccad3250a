// The update check: the manifest through curl, its parsing, and the one background check.
#include "online/selfupdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "online/krhttp.h"
#include "kr_bytes.h"
#include "kr_rtos.h"
#include "kr_version.h"
#include "database/parser.h"

namespace {

// Taken from git when the tree is built (cmake/version.cmake).
const uint32_t kThisVersion = KR_BUILD_NUMBER;
const char *const kThisName = KR_VERSION_NAME;
// The default reason: selfupdate_parse_manifest starts with it and selfupdate_check gives it when
// the manifest file came out larger than SELFUPDATE_MANIFEST_MAX.
const char *const kNoVersionInfo = "The update server did not answer with version information.";

// State of the one background check. selfupdate_check_async returns while running or done is set,
// and nothing shown clears done, so a process runs at most one check. The task writes info, newer,
// err and ok before done, so a reader that sees done reads a whole result.
volatile bool su_async_running = false;
volatile bool su_async_done = false;
volatile bool su_async_ok = false;
volatile bool su_async_newer = false;
// Set by the first selfupdate_check_poll that returns true, so that call hands the result out
// once.
volatile bool su_async_reported = false;
selfupdate_info_st su_async_info;
char su_async_err[256];

// Leaves dest as it was when the key is absent; the caller zeroed info, so a missing field stays
// an empty string.
void read_string(parser_node_st root, const char *key, char *dest, uint32_t size)
{
    parser_node_st n = parser_find_child(root, key);
    if (parser_node_is_valid(n)) parser_get_string(n, dest, size); // a longer text is cut
}

// Runs the check on local copies, then publishes them in the order the state above relies on: done
// after every field, running cleared last.
void su_check_task(void *)
{
    selfupdate_info_st info = {};
    bool newer = false;
    char err[sizeof su_async_err] = "";
    bool ok = selfupdate_check(&info, &newer, err, sizeof err);
    su_async_info = info;
    su_async_newer = newer;
    std::memcpy(su_async_err, err, sizeof err);
    su_async_ok = ok;
    su_async_done = true;
    su_async_running = false;
    kr_rtos_task_delete(nullptr);
}

} // namespace

uint32_t selfupdate_this_version(void) { return kThisVersion; }

const char *selfupdate_this_name(void) { return kThisName; }

// Every early false leaves kNoVersionInfo in why; only success clears it. Needs a JSON object
// whose "version" is an unquoted integer from 1 to 4294967295, and a non-empty "file". For
// example, 339 is accepted, "339" is rejected by the quote test, and 4294967296 is rejected by the
// UINT32_MAX test.
bool selfupdate_parse_manifest(char *text, selfupdate_info_st *info, char *why, uint32_t why_length)
{
    krhttp_err(why, why_length, kNoVersionInfo);
    if (!text || !info) return false;
    parser_node_st root = parser_read_buffer(text, std::strlen(text), PARSER_FORMAT_JSON);
    if (!parser_node_is_valid(root) || parser_get_type(root) != PARSER_OBJECT) return false;
    parser_node_st version = parser_find_child(root, "version");
    if (!parser_node_is_valid(version)) return false;
    *info = selfupdate_info_st{};
    // The build number as written: the reader's 32-bit rule would turn 2^64+1 into 2147483647, and
    // its string-to-number rule a text into a number; neither is a build anybody published.
    uint32_t len = 0;
    const char *raw = parser_get_raw(version, &len);
    std::string digits(raw ? raw : "", raw ? len : 0);
    // Cleared so that the ERANGE test below sees only what strtoull set.
    errno = 0;
    unsigned long long v = 0;
    // The reader types a quoted "339" as a number too: the quote before it tells.
    const bool quoted = raw && raw > text && raw[-1] == '"';
    bool number = !quoted && parser_get_type(version) == PARSER_INT && !digits.empty() && digits.size() <= 20 &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
    if (number) v = std::strtoull(digits.c_str(), nullptr, 10);
    // A 20-digit value above the unsigned long long range gives ERANGE; a 21-digit one never
    // reaches strtoull.
    if (!number || errno == ERANGE || v == 0 || v > UINT32_MAX) {
        krhttp_err(why, why_length,
                   "The update server did not answer with version information: its \"version\" is not a build "
                   "number from 1 to 4294967295.");
        return false;
    }
    info->version = (uint32_t)v;
    read_string(root, "name", info->name, sizeof info->name);
    read_string(root, "file", info->file, sizeof info->file);
    read_string(root, "sha256", info->sha256, sizeof info->sha256);
    read_string(root, "released", info->released, sizeof info->released);
    read_string(root, "notes", info->notes, sizeof info->notes);
    parser_node_st size = parser_find_child(root, "size");
    if (parser_node_is_valid(size)) info->size = (uint32_t)parser_get_int(size);
    // info already holds the version and fields, but a manifest with no file is refused; why still
    // holds kNoVersionInfo.
    if (info->file[0] == '\0') return false;
    krhttp_err(why, why_length, "");
    return true;
}

// Downloads the manifest into a temporary file with curl, limited to https, then reads and parses
// it only on HTTP 200. True only when a manifest was parsed; *newer is false on every other path.
bool selfupdate_check(selfupdate_info_st *info, bool *newer, char *err, uint32_t err_length)
{
    if (newer) *newer = false;
    char why[256] = "";
    char manifest[KRHTTP_PATH_LEN];
    if (!krhttp_tmp_path(manifest, sizeof manifest, "su", "manifest", why, sizeof why)) {
        char msg[400]; // the problem is here, not at the server
        std::snprintf(msg, sizeof msg, "Could not check for updates: %s.", why);
        krhttp_err(err, err_length, msg);
        return false;
    }
    char quoted[2 * KRHTTP_PATH_LEN];
    char config[1024];
    // krhttp_cfg_common returns the full length even when it cut the text, so n >= sizeof config
    // means the request was cut.
    int32_t n = krhttp_cfg_common(config, sizeof config, 20, nullptr, nullptr);
    int32_t status = 0;
    if (n < 0 || (size_t)n >= sizeof config) {
        std::snprintf(why, sizeof why, "the request did not fit its buffer");
    } else if (!krhttp_quote(quoted, sizeof quoted, manifest)) {
        std::snprintf(why, sizeof why, "the temporary file name cannot be given to curl");
    } else {
        // %% makes curl's write-out %{http_code}, so curl prints the status code, which
        // krhttp_curl_capped parses.
        n += std::snprintf(config + n, sizeof config - (size_t)n,
                           "proto = \"=https\"\ntlsv1.2\nurl = \"%s/%s\"\noutput = \"%s\"\n"
                           "max-filesize = %u\nwrite-out = \"%%{http_code}\"\n",
                           SELFUPDATE_BASE_URL, SELFUPDATE_MANIFEST, quoted, SELFUPDATE_MANIFEST_MAX);
        // A cut request is never run.
        if (n < 0 || (size_t)n >= sizeof config)
            std::snprintf(why, sizeof why, "the request did not fit its buffer");
        else
            status = krhttp_curl_capped(config, manifest, SELFUPDATE_MANIFEST_MAX, why, sizeof why);
    }
    // A manifest is a few hundred bytes; a body of any size must not fill the memory.
    char *body = status == 200 ? krhttp_read_file_max(manifest, SELFUPDATE_MANIFEST_MAX) : nullptr;
    struct stat st;
    // Tested whatever the status: a download stopped at the cap reports no 200 yet leaves the
    // large file. stat runs before the removal below.
    bool oversized = stat(manifest, &st) == 0 && (uint64_t)st.st_size > SELFUPDATE_MANIFEST_MAX;
    // Runs before every return after this point, so the temporary file never outlives the check.
    krhttp_tmp_remove(manifest);
    if (oversized) { // curl was stopped there, or what came is no manifest
        std::free(body);
        krhttp_err(err, err_length, kNoVersionInfo);
        return false;
    }

    if (status == 200) {
        selfupdate_info_st got = {};
        char bad[256];
        // Preset so that a body that could not be read still gives a reason.
        krhttp_err(bad, sizeof bad, kNoVersionInfo);
        bool ok = body && selfupdate_parse_manifest(body, &got, bad, sizeof bad);
        std::free(body);
        if (!ok) {
            krhttp_err(err, err_length, bad);
            return false;
        }
        if (info) *info = got;
        // Only a strictly higher build counts; the same or an older build is a successful check
        // with newer false.
        if (newer) *newer = kThisVersion < got.version;
        return true;
    }
    char msg[400];
    // Status 0 means curl failed or printed no status; why then holds the detail
    // krhttp_curl_capped wrote.
    if (status == 0)
        std::snprintf(msg, sizeof msg, "Could not reach the update server (%s).", why);
    else if (status == 404)
        std::snprintf(msg, sizeof msg, "No update information is published at %s.", SELFUPDATE_BASE_URL);
    else
        std::snprintf(msg, sizeof msg, "The update server returned HTTP %ld.", (long)status);
    krhttp_err(err, err_length, msg);
    return false;
}

// A failed task start is published as a finished, failed check, so the poll reports it as it would
// a task's result.
void selfupdate_check_async(void)
{
    if (su_async_running || su_async_done) return;
    su_async_running = true;
    if (kr_rtos_task_create(su_check_task, "su_check", 51200, nullptr, 2, nullptr) != KR_RTOS_PASS) {
        std::snprintf(su_async_err, sizeof su_async_err, "The update check could not be started.");
        su_async_ok = false;
        su_async_done = true;
        su_async_running = false;
    }
}

// False until the check is done, and again after its first true return.
bool selfupdate_check_poll(selfupdate_info_st *info, bool *ok, bool *newer, char *err, uint32_t err_length)
{
    if (!su_async_done || su_async_reported) return false;
    su_async_reported = true;
    if (info) *info = su_async_info;
    if (ok) *ok = su_async_ok;
    if (newer) *newer = su_async_newer;
    kr_copy_text(err, err_length, su_async_err);
    return true;
}

// Unlike the poll, this can be asked any number of times; true only when the check succeeded and
// found a newer build.
bool selfupdate_available(selfupdate_info_st *info)
{
    if (!su_async_done || !su_async_ok || !su_async_newer) return false;
    if (info) *info = su_async_info;
    return true;
}

bool selfupdate_can_apply(void) { return false; }

// Always fails with SELFUPDATE_APPLY_TEXT in the reason.
bool selfupdate_apply(const selfupdate_info_st *, char *err, uint32_t err_length)
{
    krhttp_err(err, err_length, SELFUPDATE_APPLY_TEXT);
    return false;
}

bool selfupdate_apply_async(void) { return false; }

bool selfupdate_apply_poll(bool *, char *, uint32_t) { return false; }
