// The server files dialog's folder tree over the file server's listing, its filter and its texts.
#include <cstdio>
#include <cstring>
#include <new>

#include "report/outside_text.h"
#include "ui/serverfiles.h"
#include "kr_bytes.h"

namespace {

// ASCII-only lowering: bytes outside A to Z, including those above 127, pass through unchanged, so
// the wildcard match ignores case for plain Latin letters only.
char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// The product's path within its fleet: its id after "<fleet>/", else empty.
const char *product_path(const sfw_listing &l, const remotefiles_product_st *p)
{
    // Indexes the fleet without a check: callers must pass a product whose fleet index lies inside
    // l.fleets, as sfw_build_nodes filters before calling.
    const std::string &fleet = l.fleets[p->fleet];
    const size_t n = strnlen(p->id, sizeof p->id);
    if (n == sizeof p->id) return ""; // not terminated: no trustworthy path
    // The id must be longer than the fleet name, start with it and have a slash right after it;
    // with fleet "main", "main/tools/x" gives "tools/x", while "main" and "mainline/x" both give
    // "".
    if (n > fleet.size() && std::strncmp(p->id, fleet.c_str(), fleet.size()) == 0 && p->id[fleet.size()] == '/')
        return p->id + fleet.size() + 1;
    return "";
}

// Returns the index of the node for the first len characters of path in this fleet, creating it
// and any missing ancestors first; -1 when the path is too long or the nodes already reach bound.
// An empty path becomes the fleet's root node, named after the fleet.
int32_t find_or_create(std::vector<sfw_tree_node> &nodes, uint8_t fleet, const char *path, size_t len, size_t bound)
{
    // The length test keeps "tool" and "tools" apart, which a 4-character strncmp alone would not.
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].fleet == fleet && std::strlen(nodes[i].path) == len && std::strncmp(nodes[i].path, path, len) == 0)
            return (int32_t)i;
    int32_t parent = -1;
    // The parent is the prefix before the last slash: "tools/x/y" needs "tools/x", which needs
    // "tools"; a path without a slash gets parent -1, so top-level nodes have no parent node.
    const char *slash = (const char *)memrchr(path, '/', len);
    if (slash) {
        parent = find_or_create(nodes, fleet, path, (size_t)(slash - path), bound);
        if (parent < 0) return -1;
    }
    // Checked after the parent is made, so a parent can exist even when this node then fails; it
    // stays as a folder without a product.
    if (nodes.size() >= bound || len >= SFW_PATH_LEN) return -1;
    sfw_tree_node n;
    // Zeroing leaves the path terminated, since len is below SFW_PATH_LEN, and starts children and
    // versions at zero.
    std::memset(&n, 0, sizeof n);
    std::memcpy(n.path, path, len);
    n.parent = parent;
    n.product = -1;
    n.fleet = fleet;
    nodes.push_back(n);
    // children counts only nodes created under this one; sfw_build_nodes uses it to choose between
    // a plain name and "(no files)".
    if (parent >= 0) ++nodes[(size_t)parent].children;
    return (int32_t)(nodes.size() - 1);
}

} // namespace

// Two passes: the first sums an upper bound on nodes, one per product plus one per slash in its
// path, and reserves it; the second creates the nodes. On allocation failure it returns false with
// nodes empty and its memory released.
bool sfw_build_nodes(const sfw_listing &l, std::vector<sfw_tree_node> &nodes)
{
    nodes.clear();
    try {
        size_t bound = 0;
        for (const remotefiles_product_st *p : l.products) {
            // The same filter as the second pass, so the bound counts exactly the products that
            // can create nodes.
            if (!p || p->fleet >= l.fleets.size() || p->fleet >= SFW_MAX_FLEETS) continue;
            bound += 1;
            for (const char *s = product_path(l, p); *s; ++s) bound += *s == '/';
        }
        nodes.reserve(bound);
        for (size_t i = 0; i < l.products.size(); ++i) {
            const remotefiles_product_st *p = l.products[i];
            if (!p || p->fleet >= l.fleets.size() || p->fleet >= SFW_MAX_FLEETS) continue;
            const char *path = product_path(l, p);
            const int32_t n = find_or_create(nodes, p->fleet, path, std::strlen(path), bound);
            // A product whose node cannot be made is left out of the tree.
            if (n < 0) continue;
            // Two products on the same path share one node; the later one in the listing wins.
            nodes[(size_t)n].product = (int32_t)i;
            nodes[(size_t)n].versions = p->versions ? p->version_count : 0;
        }
    } catch (const std::bad_alloc &) {
        nodes.clear();
        nodes.shrink_to_fit();
        return false;
    }
    // Labels read "x  (3)" for a node with three versions, "x" for a folder with children and "x
    // (no files)" for an empty leaf; %.150s caps the server's name.
    for (sfw_tree_node &n : nodes) {
        const char *name = sfw_own_name(l, n);
        const std::string own = outside_text_shown(name[0] ? name : "?"); // the server's name, shown
        if (n.versions)
            std::snprintf(n.name, sizeof n.name, "%.150s  (%u)", own.c_str(), n.versions);
        else if (n.children)
            std::snprintf(n.name, sizeof n.name, "%.150s", own.c_str());
        else
            std::snprintf(n.name, sizeof n.name, "%.150s  (no files)", own.c_str());
    }
    return true;
}

// A root node (empty path) takes its fleet's name, or "" for an out-of-range fleet; any other
// takes the text after its last slash, "tools/x" giving "x".
const char *sfw_own_name(const sfw_listing &l, const sfw_tree_node &n)
{
    if (!n.path[0]) return n.fleet < l.fleets.size() ? l.fleets[n.fleet].c_str() : "";
    const char *slash = std::strrchr(n.path, '/');
    return slash ? slash + 1 : n.path;
}

// Fleet indices capped at SFW_MAX_FLEETS: those named "main" first, then the rest in listing
// order.
std::vector<int> sfw_fleet_order(const sfw_listing &l)
{
    std::vector<int> order;
    const int n = l.fleets.size() < SFW_MAX_FLEETS ? (int)l.fleets.size() : SFW_MAX_FLEETS;
    for (int i = 0; i < n; ++i)
        if (l.fleets[(size_t)i] == "main") order.push_back(i);
    for (int i = 0; i < n; ++i)
        if (l.fleets[(size_t)i] != "main") order.push_back(i);
    return order;
}

bool sfw_wildcard_match(const char *p, const char *s)
{
    // Greedy: on a mismatch go back to the last '*' and let it take one more character. Each
    // character of the name is passed at most once per '*', so long names with many stars stay fast.
    const char *star = nullptr, *resume = nullptr;
    while (*s) {
        if (*p == '*') {
            star = p++;
            resume = s;
        } else if (*p && lower(*p) == lower(*s)) {
            ++p;
            ++s;
        } else if (star) {
            // Example "a*c" on "abc": the star records "b", 'c' fails on 'b', so the star takes
            // 'b' and 'c' then matches 'c'.
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

// An empty segment matches every name; a segment with a star must match the whole name; one
// without is a substring test, so "ool" matches "Tools".
bool sfw_segment_matches(const char *segment, const char *name)
{
    if (!segment[0]) return true;
    if (std::strchr(segment, '*')) return sfw_wildcard_match(segment, name);
    std::string pattern = "*";
    pattern += segment;
    pattern += '*';
    return sfw_wildcard_match(pattern.c_str(), name);
}

std::vector<std::string> sfw_split_filter(const char *filter)
{
    std::vector<std::string> segs;
    // Reads the filter only up to SFW_FILTER_LEN - 1 characters and cuts it there.
    std::string f(filter, strnlen(filter, SFW_FILTER_LEN - 1));
    size_t start = 0;
    // Yields at most SFW_MAX_SEGMENTS segments and always at least one: "a/" gives "a" and "", an
    // empty filter one empty segment.
    while ((int)segs.size() < SFW_MAX_SEGMENTS - 1) {
        const size_t slash = f.find('/', start);
        if (slash == std::string::npos) break;
        segs.push_back(f.substr(start, slash - start));
        start = slash + 1;
    }
    segs.push_back(f.substr(start)); // the last one keeps any further '/'
    return segs;
}

bool sfw_local_name(const char *server_path, char *name, uint32_t length)
{
    // name is emptied as soon as it can be, so every false after that leaves an empty string.
    if (!name || !length) return false;
    name[0] = '\0';
    if (!server_path) return false;
    const char *slash = std::strrchr(server_path, '/');
    const char *base = slash ? slash + 1 : server_path;
    // The name lands in our own folder: nothing that names the folder itself or its parent.
    if (!base[0] || !std::strcmp(base, ".") || !std::strcmp(base, "..") || std::strlen(base) >= length) return false;
    kr_copy_text(name, length, base);
    return true;
}

void sfw_size_text(uint64_t size, char *buf, uint32_t length)
{
    if (!buf || !length) return;
    // KB truncates and MB shows one decimal: 1536 gives "1 KB", 1572864 gives "1.5 MB".
    if (size < 1024)
        std::snprintf(buf, length, "%u B", (unsigned)size);
    else if (size < 1048576)
        std::snprintf(buf, length, "%u KB", (unsigned)(size / 1024));
    else
        std::snprintf(buf, length, "%.1f MB", (double)size / 1048576.0);
}

// v must not be null. Its fields are fixed arrays that may lack a terminator, so each is bounded
// with strnlen and copied into a string before outside_text_shown.
void sfw_version_row(const remotefiles_version_st *v, char *buf, uint32_t length)
{
    if (!buf || !length) return;
    char size[32];
    sfw_size_text(v->size, size, sizeof size);
    const int vl = (int)strnlen(v->version, sizeof v->version), rl = (int)strnlen(v->released, sizeof v->released),
              nl = (int)strnlen(v->notes, sizeof v->notes);
    const std::string version = outside_text_shown(vl ? std::string(v->version, (size_t)vl).c_str() : "?"),
                      released = outside_text_shown(rl ? std::string(v->released, (size_t)rl).c_str() : "-"),
                      notes = outside_text_shown(std::string(v->notes, (size_t)nl).c_str());
    // An empty version shows "?", an empty release "-"; the notes and their three-space gap appear
    // only when notes exist.
    std::snprintf(buf, length, "%s   %s   %s%s%s", version.c_str(), released.c_str(), size, nl ? "   " : "",
                  notes.c_str());
}

// Walks down the fleet's tree along every segment but the last, taking at each level the first
// node in index order whose own name matches, and stops at the first level without a match;
// opened[d] is the node opened at depth d.
std::vector<int32_t> sfw_open_path(const sfw_listing &l, const std::vector<sfw_tree_node> &nodes, int fleet,
                                   const std::vector<std::string> &segs)
{
    std::vector<int32_t> opened;
    int32_t parent = -1;
    for (size_t s = 0; s + 1 < segs.size(); ++s) {
        int32_t hit = -1;
        for (size_t i = 0; i < nodes.size() && hit < 0; ++i)
            if (nodes[i].fleet == fleet && nodes[i].parent == parent &&
                sfw_segment_matches(segs[s].c_str(), sfw_own_name(l, nodes[i])))
                hit = (int32_t)i;
        if (hit < 0) break;
        opened.push_back(hit);
        parent = hit;
    }
    return opened;
}

namespace {

// Depth-first collector for sfw_visible: each node is emitted before its children, children in
// node-index order.
struct visit {
    const sfw_listing &l;
    const std::vector<sfw_tree_node> &nodes;
    const std::vector<std::string> &segs;
    const std::vector<int32_t> &opened;
    std::vector<sfw_shown> &out;

    void add(int32_t i, size_t depth)
    {
        const sfw_tree_node &n = nodes[(size_t)i];
        // Only nodes on the opened chain filter what lies under them, by the next segment; any
        // other node shows its whole subtree and every version.
        const bool on_path = depth < opened.size() && opened[depth] == i;
        const char *below = on_path && depth + 1 < segs.size() ? segs[depth + 1].c_str() : "";
        sfw_shown s{i, (int32_t)depth, on_path, {}};
        const remotefiles_product_st *p = n.product >= 0 ? l.products[(size_t)n.product] : nullptr;
        for (uint16_t v = 0; p && v < n.versions; ++v) {
            const remotefiles_version_st &ver = p->versions[v];
            const std::string text(ver.version, strnlen(ver.version, sizeof ver.version));
            // Version rows use the same rule on the version text, so a segment "1.2" keeps
            // versions containing "1.2".
            if (sfw_segment_matches(below, text.c_str())) s.rows.push_back(v);
        }
        out.push_back(s);
        // Each shown node scans all nodes for children, so a full tree costs quadratic time;
        // recursion depth follows path depth.
        for (size_t c = 0; c < nodes.size(); ++c)
            if (nodes[c].parent == i && sfw_segment_matches(below, sfw_own_name(l, nodes[c])))
                add((int32_t)c, depth + 1);
    }
};

} // namespace

// A null filter counts as empty. With "tools/1.2" the top level shows nodes matching "tools"; the
// first of them is opened and shows only children and versions matching "1.2", while other
// matching top nodes show everything.
std::vector<sfw_shown> sfw_visible(const sfw_listing &l, const std::vector<sfw_tree_node> &nodes, int fleet,
                                   const char *filter)
{
    const std::vector<std::string> segs = sfw_split_filter(filter ? filter : "");
    const std::vector<int32_t> opened = sfw_open_path(l, nodes, fleet, segs);
    std::vector<sfw_shown> out;
    visit v{l, nodes, segs, opened, out};
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].fleet == fleet && nodes[i].parent < 0 &&
            sfw_segment_matches(segs[0].c_str(), sfw_own_name(l, nodes[i])))
            v.add((int32_t)i, 0);
    return out;
}
