// Bitmaps: PNG files or PNG data decoded with LodePNG into a cache of textures keyed by name,
// drawn as textured quads through the bitmap shader.
#include <lodepng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kr_ui_gl_internal.h"
#include "kr_utilities.h"
#include "ui/kr_ui_hooks.h"

namespace {

uimedia_ll_st *find_entry(const char *name)
{
    // Walks the media list front to back and compares by string content, since `filename` is a
    // std::string. A null or empty name finds nothing, so a cleared handle, whose name is "",
    // never matches an entry.
    if (!name || !*name) return nullptr;
    for (uimedia_ll_st *e = ui.uimediall; e; e = e->next_ptr)
        if (e->filename == name) return e;
    return nullptr;
}

// A picture this large would take the memory of the whole process to decode (4096 x 4096 fits).
constexpr uint64_t BITMAP_MAX_BYTES = 64u << 20;

// Reads the size first: a picture the texture cannot hold, or whose decoded size passes the memory
// cap, is refused before anything is decoded.
bool decode(const unsigned char *data, size_t len, unsigned char **out, unsigned *w, unsigned *h)
{
    *out = nullptr;
    // lodepng_inspect reads only the PNG header, which gives the size before any pixel memory is
    // spent. The state is only needed for that call and is released at once.
    LodePNGState state;
    lodepng_state_init(&state);
    unsigned iw = 0, ih = 0;
    const unsigned err = lodepng_inspect(&iw, &ih, &state, data, len);
    lodepng_state_cleanup(&state);
    const uint64_t limit = (uint64_t)kr_ui_max_texture_size();
    // The product is taken in 64 bits so that it cannot wrap. For example, 4096 x 4096 x 4 =
    // 67,108,864, which equals the cap and is accepted, while 4097 x 4096 is refused. A zero width
    // or height is refused too.
    if (err || iw == 0 || ih == 0 || iw > limit || ih > limit || (uint64_t)iw * ih * 4 > BITMAP_MAX_BYTES) return false;
    // Counts only decodes that pass the size checks, so cache hits and refused pictures leave the
    // count, read through kr_ui_decode_count, unchanged.
    ui.decodes++;
    // Produces 8-bit RGBA rows packed one after another, w*h*4 bytes, in a buffer allocated with
    // malloc. For that reason every owner releases it with std::free.
    if (lodepng_decode32(out, w, h, data, len) != 0) {
        std::free(*out);
        *out = nullptr;
        return false;
    }
    return true;
}

// Takes ownership of `pixels` and always frees them. It appends the entry to the tail, so the list
// keeps load order.
uimedia_ll_st *create_entry(const char *name, unsigned char *pixels, unsigned w, unsigned h)
{
    uimedia_ll_st *e = new uimedia_ll_st;
    e->filename = name;
    e->width = w;
    e->height = h;
    // Cannot overflow, because decode already bounded w*h*4 by BITMAP_MAX_BYTES.
    e->data_len = w * h * 4;
    // Without a window, no GL objects are made. The entry is still cached, so the size queries and
    // the draw lookup behave the same.
    if (ui.window) {
        glActiveTexture(GL_TEXTURE0);
        glGenTextures(1, &e->texture);
        glBindTexture(GL_TEXTURE_2D, e->texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // The decoded rows have no padding, so unpacking must not assume 4-byte row alignment.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, (GLsizei)w, (GLsizei)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        // The vertex array and both buffers are only created here. The draw call fills them each
        // time the bitmap is drawn.
        glGenVertexArrays(1, &e->vao);
        glGenBuffers(1, &e->vbo);
        glGenBuffers(1, &e->ebo);
    }
    // glTexImage2D has already copied the pixels into the texture, so the CPU copy is no longer
    // needed.
    std::free(pixels);
    // Walks a pointer-to-pointer, so an empty list and a non-empty one are appended to the same
    // way.
    uimedia_ll_st **tail = &ui.uimediall;
    while (*tail) tail = &(*tail)->next_ptr;
    *tail = e;
    return e;
}

uint32_t fill_handle(kr_uimedia_st *bitmap, const uimedia_ll_st *e)
{
    // 0 is the failure result for both load functions. The handle keeps the cleared state.
    if (!e) return 0;
    // Points into the entry's string, so it stays valid only until ui_bitmaps_free deletes the
    // entry.
    bitmap->filename = e->filename.c_str();
    bitmap->width = (uint16_t)e->width;
    bitmap->height = (uint16_t)e->height;
    bitmap->size = e->data_len;
    return bitmap->size;
}

void clear_handle(kr_uimedia_st *bitmap)
{
    // Zeroing is done first, so only the fields set below differ from zero.
    std::memset(bitmap, 0, sizeof *bitmap);
    bitmap->filename = "";
    bitmap->visible = true;
    bitmap->type = KR_UIMEDIA_IMAGE;
}

} // namespace

void ui_bitmaps_free(void)
{
    // The next pointer is saved before each delete. GL objects are released only while a window,
    // and so a context, exists.
    for (uimedia_ll_st *e = ui.uimediall; e;) {
        uimedia_ll_st *next = e->next_ptr;
        std::printf("Freeing bitmap '%s'\n", e->filename.c_str());
        if (ui.window) {
            if (e->texture) glDeleteTextures(1, &e->texture);
            if (e->vao) glDeleteVertexArrays(1, &e->vao);
            if (e->vbo) glDeleteBuffers(1, &e->vbo);
            if (e->ebo) glDeleteBuffers(1, &e->ebo);
        }
        delete e;
        e = next;
    }
    // Resets the head so that later loads start a new list instead of following freed nodes.
    ui.uimediall = nullptr;
    std::fflush(stdout);
}

extern "C" {

uint32_t kr_uimedia_newbitmapexmem(kr_uimedia_st *bitmap, void *, const char *filename)
{
    if (!bitmap) return 0;
    // A name that is already cached is neither read nor decoded again, and the existing entry's
    // size is returned.
    uimedia_ll_st *e = find_entry(filename);
    clear_handle(bitmap);
    if (!e && filename && *filename) {
        std::printf("Loading bitmap '%s'\n", filename);
        unsigned char *file = nullptr;
        size_t len = 0;
        unsigned char *pixels = nullptr;
        unsigned w = 0, h = 0;
        // The file is decoded only if it was read. Any failure leaves `e` null, so the caller gets
        // 0.
        if (lodepng_load_file(&file, &len, filename) == 0 && decode(file, len, &pixels, &w, &h))
            e = create_entry(filename, pixels, w, h);
        else
            kr_warning("Loading bitmap '%s' failed\n", filename);
        // The raw file buffer is released on both paths, and free of a null pointer does nothing.
        std::free(file);
        std::fflush(stdout);
    }
    return fill_handle(bitmap, e);
}

uint32_t kr_uimedia_newbitmapexmem_mem(kr_uimedia_st *bitmap, const char *name, const uint8_t *data, uint32_t datalen)
{
    if (!bitmap) return 0;
    // `name` is only the cache key. The pixel bytes are used for decoding and are not kept.
    uimedia_ll_st *e = find_entry(name);
    clear_handle(bitmap);
    if (!e && name && *name && data && datalen) {
        std::printf("Loading embedded bitmap '%s'\n", name);
        unsigned char *pixels = nullptr;
        unsigned w = 0, h = 0;
        if (decode(data, datalen, &pixels, &w, &h))
            e = create_entry(name, pixels, w, h);
        else
            kr_warning("Loading embedded bitmap '%s' failed\n", name);
        std::fflush(stdout);
    }
    return fill_handle(bitmap, e);
}

// Clears only the caller's handle. Zeroing also sets `visible` to false, so a draw with it returns
// early, while the cached texture stays in the list until ui_bitmaps_free.
void kr_uimedia_free(kr_uimedia_st *bitmap)
{
    if (!bitmap) return;
    std::memset(bitmap, 0, sizeof *bitmap);
    bitmap->filename = "";
}

void kr_ui_draw_bitmap_ext_impl(const kr_uimedia_st *bitmap, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t,
                                color_t c)
{
    if (!bitmap || !bitmap->visible) return;
    // The bitmap is looked up by name on every draw, so a handle whose entry is gone is reported
    // instead of drawn.
    const uimedia_ll_st *e = find_entry(bitmap->filename);
    if (!e) {
        kr_warning("ERROR: load bitmap with kr_ui_media_loadbitmapexmem before drawing it.\n");
        return;
    }
    // Headless runs, or runs without a built shader, stop here after the lookup, so a missing load
    // is still reported.
    if (!ui.window || !ui.bitmap_shader_program) return;
    c = kr_uic(c);
    glUseProgram(ui.bitmap_shader_program);
    const GLint blend = glGetUniformLocation(ui.bitmap_shader_program, "blendColor");
    // The colour is ARGB. For example, 0x80FF0000 becomes (1, 0, 0, 128/255).
    glUniform4f(blend, (float)((c >> 16) & 0xFF) / 255.0f, (float)((c >> 8) & 0xFF) / 255.0f,
                (float)(c & 0xFF) / 255.0f, (float)(c >> 24) / 255.0f);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, e->texture);

    // Maps design pixels to normalised device coordinates using the fixed screen size, and the
    // viewport handles the window scale. For example, with a width of 1200, x = 600 gives 0.
    const float sx = 2.0f / UI_SCREEN_WIDTH, sy = 2.0f / UI_SCREEN_HEIGHT;
    const float left = (float)x * sx - 1, right = (float)(x + w) * sx - 1;
    const float top = 1 - (float)y * sy, bottom = 1 - (float)(y + h) * sy;
    // Each vertex holds 8 floats: the position in 3, attribute 1 in 3, and the texture coordinate
    // in 2. The texture coordinate v is 0 at the top edge.
    const float vertices[32] = {
        right, top,    0, 1, 0, 0, 1, 0, // first row of the picture at the top
        right, bottom, 0, 0, 1, 0, 1, 1, //
        left,  bottom, 0, 0, 0, 1, 0, 1, //
        left,  top,    0, 1, 1, 0, 0, 0, //
    };
    // Two triangles share the diagonal from vertex 1 to vertex 3.
    const uint32_t indices[6] = {0, 1, 3, 1, 2, 3};
    // The element buffer belongs to the vertex array: bind the array before anything else.
    glBindVertexArray(e->vao);
    glBindBuffer(GL_ARRAY_BUFFER, e->vbo);
    // The position changes per call, so both buffers are uploaded again on every draw.
    glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, e->ebo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
    // The stride of 32 bytes and the offsets 0, 12 and 24 match the 3 + 3 + 2 float layout above.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 32, (void *)0);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 32, (void *)12);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 32, (void *)24);
    glEnableVertexAttribArray(2);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
    // Unbinding and glUseProgram(0) return to the fixed-function state used by the immediate-mode
    // shapes.
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
}

} // extern "C"
