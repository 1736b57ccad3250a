// The product a package is made for, and the one check of a device against it.
#include "bus/identity.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus/stale.h"
#include "database/db.h"
#include "kr_bytes.h"
#include "kr_canopen.h"
#include "report/job.h"
#include "report/outside_text.h"
#include "report/report.h"

namespace {

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
void refuse(package_id_st *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void refuse(package_id_st *out, const char *format, ...)
{
    // The kind is set before the text, so a refused id always carries a reason; vsnprintf cuts an
    // overlong reason to the size of why.
    out->kind = PACKAGE_ID_REFUSED;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(out->why, sizeof out->why, format, ap);
    va_end(ap);
}

void read_document(const std::string &path, package_id_st *out)
{
    // The file is opened by its full path under the package directory, but every message names
    // only the database entry held in out->database.
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        refuse(out, "the package holds no file '%s'", out->database);
        return;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        refuse(out, "'%s' could not be read", out->database);
        return;
    }
    // The copy adds a trailing zero after the text, while the length handed to the parser is still
    // text.size() without it.
    std::vector<char> doc(text.begin(), text.end());
    doc.push_back('\0');
    parser_node_st root = parser_read_buffer(doc.data(), text.size(), parser_format_from_filename(out->database));
    if (!parser_node_is_valid(root) || parser_get_type(root) != PARSER_OBJECT) {
        // A valid root that is not an object is refused with its own text; an unparsable one is
        // refused with the parser's last error.
        refuse(out, "%s:%s", out->database, parser_node_is_valid(root) ? " it is no object" : parser_last_error());
        return;
    }
    // The database's own reader: its defaults for a key left out, its number forms ("0256" is octal).
    if (const char *why = db_document_identity(root, &out->vendor, &out->product)) {
        refuse(out, "%s", why);
        return;
    }
    // NAMED is set only here, after db_document_identity has filled both vendor and product.
    out->kind = PACKAGE_ID_NAMED;
}

bool read_node(uint8_t node, uint8_t sub, uint32_t *out)
{
    uint8_t v[4] = {};
    if (!bus_sdo_read_past_stale(node, CANOPEN_IDENTITY_INDEX, sub, sizeof v, v)) return false;
    *out = kr_get_le32(v);
    return true;
}

} // namespace

extern "C" {

void package_identity_read(const krdev_st *pkg, package_id_st *out)
{
    *out = package_id_st{};
    if (!pkg || !pkg->database[0]) return;
    kr_copy_text(out->database, sizeof out->database, pkg->database);
    read_document(std::string(pkg->dir) + "/" + pkg->database, out);
}

package_check_e package_identity_check(const package_id_st *id, const char *label, uint8_t node, const char *sent,
                                       const char *own_way)
{
    // This is the check with the default withheld text; package_identity_check_for lets a caller
    // say what was held back instead.
    return package_identity_check_for(id, label, node, sent, own_way, "nothing was downloaded to it");
}

package_check_e package_identity_check_for(const package_id_st *id, const char *label, uint8_t node, const char *sent,
                                           const char *own_way, const char *withheld)
{
    // The kind is checked before any bus traffic, and only a NAMED id goes on to read the node.
    switch (id->kind) {
    case PACKAGE_ID_NO_DATABASE:
        job_warning("WARNING: package '%s' has no device database, so node 0x%x could not be checked against the "
                    "product it is made for; %s all the same.\n",
                    label, (unsigned)node, sent);
        return PACKAGE_CHECK_UNCHECKED;
    case PACKAGE_ID_REFUSED:
        job_error("ERROR: the database '%s' of package '%s' was refused (%s), so node 0x%x cannot be checked against "
                  "the product it is made for: %s.\n",
                  id->database, label, id->why, (unsigned)node, withheld);
        return PACKAGE_CHECK_REFUSED;
    case PACKAGE_ID_NAMED: break;
    }
    // An out-of-range node id is refused before any SDO request, so no device is addressed.
    if (node < CANOPEN_NODE_ID_MIN || node > CANOPEN_NODE_ID_MAX) {
        job_error("ERROR: no node id is selected, so no device can be checked against package '%s' (vendor 0x%X "
                  "product 0x%X), and none was addressed.\n",
                  label, (unsigned)id->vendor, (unsigned)id->product);
        return PACKAGE_CHECK_REFUSED;
    }
    uint32_t vendor = 0, product = 0;
    // Because || short-circuits, the product is read only after the vendor read succeeds.
    if (!read_node(node, CANOPEN_IDENTITY_VENDOR_SUBINDEX, &vendor) ||
        !read_node(node, CANOPEN_IDENTITY_PRODUCT_SUBINDEX, &product)) {
        char why[320];
        job_error("ERROR: the identity (0x1018) of node 0x%x could not be read (%s), so it cannot be checked against "
                  "package '%s' (vendor 0x%X product 0x%X): %s.\n",
                  (unsigned)node, sdo_failure_text(why, sizeof why), label, (unsigned)id->vendor, (unsigned)id->product,
                  withheld);
        return PACKAGE_CHECK_REFUSED;
    }
    // The device passes only when both vendor and product match; any other pair falls through to
    // the error below.
    if (vendor == id->vendor && product == id->product) return PACKAGE_CHECK_SAME;
    job_error("ERROR: node 0x%x is vendor 0x%X product 0x%X, but package '%s' is made for vendor 0x%X product 0x%X: "
              "%s.%s%s\n",
              (unsigned)node, (unsigned)vendor, (unsigned)product, label, (unsigned)id->vendor, (unsigned)id->product,
              withheld, own_way ? " " : "", own_way ? own_way : "");
    return PACKAGE_CHECK_REFUSED;
}

package_check_e package_check_node(const char *path, uint8_t node, const char *sent, const char *own_way)
{
    char label[1024];
    // The label is built before the open, so the error can name even a null path, which
    // package_label treats as empty.
    package_label(path, label, sizeof label);
    krdev_st pkg;
    if (!path || !krdev_open(&pkg, path)) {
        job_error("ERROR: failed to open the device package '%s': %s.\n", label, package_error());
        return PACKAGE_CHECK_UNOPENED;
    }
    package_id_st id;
    package_identity_read(&pkg, &id);
    // The package is closed before the check, since id keeps its own copy of the database name.
    krdev_close(&pkg);
    return package_identity_check(&id, label, node, sent, own_way);
}

const char *package_label(const char *path, char *dest, size_t dest_len)
{
    std::string p = path ? path : "";
    // For "a/krcan_krsys.x/b/pkg" the label drops everything through the first '/' after the
    // match, leaving "b/pkg". Without a later '/', the path is kept whole.
    const size_t at = p.find("/krcan_krsys.");
    if (at != std::string::npos) {
        const size_t slash = p.find('/', at + 1);
        if (slash != std::string::npos) p = p.substr(slash + 1);
    }
    kr_copy_text(dest, dest_len, outside_text(stdout, p.c_str()).c_str());
    return dest;
}

} // extern "C"
