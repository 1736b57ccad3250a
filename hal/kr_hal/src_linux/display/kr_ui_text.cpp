// Fonts (FreeType glyph atlases for nine sizes of a sans and a mono face), text layout and
// drawing, string widths, and the shader programs of text and bitmaps.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "kr_ui_gl_internal.h"
#include "kr_utilities.h"
#include "ui/kr_ui_hooks.h"

// Slot i holds the sans face at font_sizes[i] times ui.scale; load_face fills every slot and
// free_font empties it, with a char_height of zero marking a slot as not loaded.
ui_font_st ui_fonts[UI_MAX_FONT_COUNT];
ui_font_st ui_mono_fonts[UI_MAX_FONT_COUNT];
// Base sizes in logical pixels: load_face multiplies each by ui.scale and truncates, so at a scale
// of 1.5 the 13 is rendered at 19 pixels, not 19.5.
const uint16_t font_sizes[UI_MAX_FONT_COUNT] = {13, 16, 19, 21, 25, 30, 40, 58, 70};

namespace {

// Rows wrap at this fixed width, while the atlas height follows from how many rows the glyphs
// fill.
constexpr int FONT_ATLAS_WIDTH = 1024;
// Blank texels are kept around every glyph, so that GL_LINEAR sampling at a glyph's edge reads
// empty space rather than its neighbour.
constexpr int FONT_ATLAS_PAD = 2;
// The 128 ASCII slots plus the six entries of font_extra_glyphs.
constexpr int FONT_GLYPH_COUNT = 134;
// Bounds both the glyph fields, which are stored as int16_t, and the atlas height.
constexpr int INT16_LIMIT = 32767;

const char *const SANS_FILE = "fonts/LiberationSans-Regular.ttf";
const char *const MONO_FILE = "fonts/LiberationMono-Regular.ttf";

// Each pair is {slot in ft_char, codepoint rendered into that slot}, so the characters outside
// ASCII are drawn through the low slots 1 to 6.
const uint32_t font_extra_glyphs[6][2] = {{1, 0xE4}, {2, 0xF6}, {3, 0xE5}, {4, 0xC4}, {5, 0xD6}, {6, 0xC5}};

// coord carries the clip-space position in xy and the atlas position in zw, the layout of
// text_vertex that append_line fills.
const char *const TEXT_VS = "attribute vec4 coord;\n"
                            "varying vec2 texpos;\n"
                            "void main(void) {\n"
                            "  gl_Position = vec4(coord.xy, 0, 1);\n"
                            "  texpos = coord.zw;\n"
                            "}\n";
// The atlas gives only coverage in its alpha, so every glyph comes out in the uniform colour, with
// its alpha scaled by that coverage.
const char *const TEXT_FS = "varying vec2 texpos;\n"
                            "uniform sampler2D tex;\n"
                            "uniform vec4 color;\n"
                            "void main(void) {\n"
                            "  gl_FragColor = vec4(1, 1, 1, texture2D(tex, texpos).a) * color;\n"
                            "}\n";
// Buffers drawn with this program must feed position, colour and texture coordinate at locations
// 0, 1 and 2.
const char *const BITMAP_VS = "#version 330 core\n"
                              "layout (location = 0) in vec3 aPos;\n"
                              "layout (location = 1) in vec3 aColor;\n"
                              "layout (location = 2) in vec2 aTexCoord;\n"
                              "out vec3 ourColor;\n"
                              "out vec2 TexCoord;\n"
                              "void main() {\n"
                              "  gl_Position = vec4(aPos, 1.0);\n"
                              "  ourColor = aColor;\n"
                              "  TexCoord = aTexCoord;\n"
                              "}\n";
// The texel is multiplied by blendColor, which tints the bitmap and can fade it.
const char *const BITMAP_FS = "#version 330 core\n"
                              "out vec4 FragColor;\n"
                              "in vec3 ourColor;\n"
                              "in vec2 TexCoord;\n"
                              "uniform sampler2D ourTexture;\n"
                              "uniform vec4 blendColor;\n"
                              "void main() {\n"
                              "  FragColor = texture(ourTexture, TexCoord) * blendColor;\n"
                              "}\n";

// The range is symmetric, so -32768 is rejected as well.
bool fits16(long v) { return v >= -INT16_LIMIT && v <= INT16_LIMIT; }

void free_font(ui_font_st *f)
{
    // GL calls are made only while a window exists; the fields are cleared in every case, so a
    // later build starts from an empty slot.
    if (f->char_height != 0 && f->atlas_tex != 0 && ui.window) {
        GLuint t = f->atlas_tex;
        glDeleteTextures(1, &t);
    }
    f->atlas_tex = 0;
    f->char_height = 0;
}

// Lays the glyphs out, renders them into one alpha atlas and uploads it when there is a context.
// Glyphs that cannot be rendered, are wider than a row, would push the atlas past the texture
// limit or do not fit the 16-bit fields are left out.
void build_atlas(ui_font_st *font, FT_Face face)
{
    // Each entry is {slot, codepoint}; the first 128 map to themselves.
    int32_t list[FONT_GLYPH_COUNT][2];
    for (int i = 0; i < 128; ++i) list[i][0] = list[i][1] = i;
    for (int i = 0; i < 6; ++i) {
        list[128 + i][0] = (int32_t)font_extra_glyphs[i][0];
        list[128 + i][1] = (int32_t)font_extra_glyphs[i][1];
    }
    // The smaller of GL's texture limit and the int16 range, because atlas_h and atlas_y are
    // stored in 16 bits.
    const int32_t max_h = std::min(kr_ui_max_texture_size(), INT16_LIMIT);
    // Any glyph that is skipped below keeps a zeroed slot, so it measures nothing and draws
    // nothing.
    std::memset(font->ft_char, 0, sizeof font->ft_char);
    bool placed[FONT_GLYPH_COUNT] = {};

    // Shelf packing: the pen moves right along a row, and row_h is the tallest glyph placed in
    // that row so far.
    int32_t pen_x = FONT_ATLAS_PAD, pen_y = FONT_ATLAS_PAD, row_h = 0;
    for (int i = 0; i < FONT_GLYPH_COUNT; ++i) {
        ui_font_char_st &c = font->ft_char[list[i][0]];
        c = ui_font_char_st{};
        if (FT_Load_Char(face, (FT_ULong)list[i][1], FT_LOAD_RENDER)) continue;
        const FT_GlyphSlot g = face->glyph;
        const int32_t w = (int32_t)g->bitmap.width, h = (int32_t)g->bitmap.rows;
        if (w > FONT_ATLAS_WIDTH - 2 * FONT_ATLAS_PAD || !fits16(g->advance.x) || !fits16(g->bitmap_left) ||
            !fits16(g->bitmap_top) || h > INT16_LIMIT)
            continue;
        // The wrap is worked on copies, so a glyph that is dropped for height leaves the pen where
        // it was for the glyphs after it.
        int32_t nx = pen_x, ny = pen_y, nrow = row_h;
        // Wraps to a new row: with pen_x 1000 and w 30, 1030 exceeds 1022, so the glyph goes to x
        // 2, below the old row plus the pad.
        if (nx + w > FONT_ATLAS_WIDTH - FONT_ATLAS_PAD) {
            nx = FONT_ATLAS_PAD;
            ny += nrow + FONT_ATLAS_PAD;
            nrow = 0;
        }
        // Computed in 64 bits so a large ny cannot overflow; a later glyph that is smaller may
        // still fit.
        if ((int64_t)ny + std::max(nrow, h) + FONT_ATLAS_PAD > max_h) continue;
        c.atlas_x = (int16_t)nx;
        c.atlas_y = (int16_t)ny;
        c.size_x = (int16_t)w;
        c.size_y = (int16_t)h;
        c.bearing_x = (int16_t)g->bitmap_left;
        c.bearing_y = (int16_t)g->bitmap_top;
        // The advance is kept in FreeType's 26.6 fixed point; the code that uses it divides by 64.
        c.advance = (int16_t)g->advance.x;
        placed[i] = true;
        pen_x = nx + w + FONT_ATLAS_PAD;
        pen_y = ny;
        row_h = std::max(nrow, h);
    }
    // For example, a last row at pen_y 2 with row_h 20 gives an atlas 24 rows high.
    const int32_t atlas_h = pen_y + row_h + FONT_ATLAS_PAD;
    std::vector<unsigned char> buf;
    try {
        buf.assign((size_t)FONT_ATLAS_WIDTH * (size_t)atlas_h, 0);
    } catch (const std::bad_alloc &) {
        return;
    }
    for (int i = 0; i < FONT_GLYPH_COUNT; ++i) {
        if (!placed[i]) continue;
        const ui_font_char_st &c = font->ft_char[list[i][0]];
        // The glyph slot holds only the last glyph rendered, so each placed glyph is rendered
        // again here; one whose size came out different is not copied.
        if (FT_Load_Char(face, (FT_ULong)list[i][1], FT_LOAD_RENDER)) continue;
        const FT_Bitmap &bm = face->glyph->bitmap;
        if ((int32_t)bm.width != c.size_x || (int32_t)bm.rows != c.size_y) continue;
        for (int32_t r = 0; r < c.size_y; ++r) {
            // Rows are pitch apart in FreeType's buffer; the pitch may exceed the width.
            const unsigned char *src = bm.pitch >= 0 ? bm.buffer + (size_t)r * (size_t)bm.pitch
                                                     : bm.buffer + (size_t)(c.size_y - 1 - r) * (size_t)(-bm.pitch);
            std::memcpy(&buf[(size_t)(c.atlas_y + r) * FONT_ATLAS_WIDTH + (size_t)c.atlas_x], src, (size_t)c.size_x);
        }
    }
    // Without a window only the metrics are built, and atlas_tex stays 0.
    if (ui.window) {
        // A resize rebuilds over a live atlas, so its old texture is deleted first.
        if (font->atlas_tex) {
            GLuint old = font->atlas_tex;
            glDeleteTextures(1, &old);
        }
        GLuint tex = 0;
        glActiveTexture(GL_TEXTURE0);
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // One byte per texel, matching buf; TEXT_FS reads it as .a.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, FONT_ATLAS_WIDTH, atlas_h, 0, GL_ALPHA, GL_UNSIGNED_BYTE, buf.data());
        font->atlas_tex = tex;
    } else {
        font->atlas_tex = 0;
    }
    font->atlas_w = FONT_ATLAS_WIDTH;
    font->atlas_h = (int16_t)atlas_h;
}

// which 0 opens the sans face and any other value the mono face; the file on disk is tried first
// and the embedded copy only if that fails, which sets *embedded even when the copy fails too.
bool open_face(FT_Library lib, int which, FT_Face *face, bool *embedded)
{
    const char *path = which == 0 ? SANS_FILE : MONO_FILE;
    *embedded = false;
    if (FT_New_Face(lib, path, 0, face) == 0) return true;
    const unsigned char *data = which == 0 ? kr_font_sans_data : kr_font_mono_data;
    const unsigned char *end = which == 0 ? kr_font_sans_end : kr_font_mono_end;
    *embedded = true;
    return FT_New_Memory_Face(lib, data, (FT_Long)(end - data), 0, face) == 0;
}

void set_font_size(ui_font_st *font, FT_Face face, int32_t pixel_size)
{
    // FreeType is never asked for a size of zero or less.
    if (pixel_size < 1) pixel_size = 1;
    FT_Set_Pixel_Sizes(face, 0, (FT_UInt)pixel_size);
    // metrics.height is the line spacing in 26.6 fixed point; dividing by ui.scale turns it back
    // into logical pixels, so at scale 2 a 32-pixel face whose line is 37 gets a char_height of
    // 18.
    const long line = (long)(face->size->metrics.height / 64);
    long ch = (long)((double)line / ui.scale);
    // The value is clamped into uint16_t rather than wrapped.
    font->char_height = (uint16_t)(ch < 0 ? 0 : ch > 65535 ? 65535 : ch);
    build_atlas(font, face);
}

// announce: the start-up says what it loads; a rebuild after a resize says only what fails, or each
// resize would fill the window's log with the same lines.
void load_face(FT_Library lib, int which, ui_font_st *table, bool announce)
{
    const char *path = which == 0 ? SANS_FILE : MONO_FILE;
    FT_Face face = nullptr;
    bool embedded = false;
    if (!open_face(lib, which, &face, &embedded)) {
        kr_warning("Could not load font '%s'\n", path);
        return;
    }
    if (announce && embedded) kr_warning("Loaded embedded fallback font (file '%s' not found)\n", path);
    if (announce && !embedded) std::printf("Loaded font '%s'\n", path);
    // GL's default unpack alignment of 4 would expect every uploaded row to be padded to a
    // multiple of four bytes.
    if (ui.window) glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < UI_MAX_FONT_COUNT; ++i) {
        const int32_t px = (int32_t)(font_sizes[i] * ui.scale);
        if (announce) {
            std::printf("Loading font size %i... ", (int)px);
            std::fflush(stdout);
        }
        set_font_size(&table[i], face, px);
        if (announce) {
            std::printf("done\n");
            std::fflush(stdout);
        }
    }
    // The atlases are copies in GL or in no texture at all, so the face can go once every size is
    // built.
    FT_Done_Face(face);
}

// A readable file replaces the built-in source; a compile failure prints the log and returns 0.
GLuint compile(GLenum type, const char *file, const char *builtin)
{
    std::string source = builtin;
    std::ifstream in(file, std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        source = ss.str();
        std::printf("Loaded shader '%s' from file\n", file);
    }
    GLuint s = glCreateShader(type);
    const char *src = source.c_str();
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetShaderiv(s, GL_INFO_LOG_LENGTH, &len);
        // At least one byte, so that c_str() is valid when the driver reports no log.
        std::string log(len > 0 ? (size_t)len : 1, '\0');
        if (len > 0) glGetShaderInfoLog(s, len, nullptr, log.data());
        kr_warning("Shader compile error: %s\n", log.c_str());
        glDeleteShader(s);
        return 0;
    }
    return s;
}

struct text_vertex {
    float x, y, u, v;
};

// Shared by every draw and cleared at its start, so its capacity is reused from one draw to the
// next.
std::vector<text_vertex> text_vertices;

bool text_lookups()
{
    // The result, failure included, is cached until ui_shaders_build or ui_shaders_free resets the
    // flag, so a broken program warns once and not on every draw.
    if (ui.text_lookup_done) return ui.text_lookup_ok;
    ui.text_lookup_done = true;
    const GLuint p = ui.text_shader_program;
    bool ok = p != 0;
    if (p) {
        ui.text_u_tex = glGetUniformLocation(p, "tex");
        if (ui.text_u_tex < 0) {
            kr_warning("ERROR: Could not bind uniform %s\n", "tex");
            ok = false;
        }
        ui.text_u_color = glGetUniformLocation(p, "color");
        if (ui.text_u_color < 0) {
            kr_warning("ERROR: Could not bind uniform %s\n", "color");
            ok = false;
        }
        ui.text_a_coord = glGetAttribLocation(p, "coord");
        if (ui.text_a_coord < 0) {
            kr_warning("ERROR: Could not bind attribute %s\n", "coord");
            ok = false;
        }
    }
    if (!ok) kr_warning("ERROR loading OPENGL text shader program\n");
    ui.text_lookup_ok = ok;
    return ok;
}

// Width of one line (up to the next CR, LF or NUL) in window pixels.
int32_t line_width_px(const char *s, const ui_font_st *font)
{
    // Each advance is truncated to whole pixels before it is added, just as append_line moves its
    // pen, so the width matches what is drawn.
    int32_t w = 0;
    while (*s && *s != '\n' && *s != '\r') {
        const uint8_t g = kr_ui_codepoint_glyph(kr_ui_utf8_next(&s), true);
        // The mask keeps the index inside ft_char's 128 slots.
        w += font->ft_char[g & 0x7F].advance / 64;
    }
    return w;
}

void append_line(const char *s, const ui_font_st *font, double left_px, double top_px, double clip_right_px)
{
    // The baseline sits the height of 'H' below top_px, so the top of capital letters lines up
    // with the given y.
    const ui_font_char_st &H = font->ft_char[(int)'H'];
    const double base = top_px + H.size_y;
    // Avoids a division by zero when no atlas could be built.
    const float aw = (float)(font->atlas_w < 1 ? 1 : font->atlas_w);
    const float ah = (float)(font->atlas_h < 1 ? 1 : font->atlas_h);
    const double ww = ui.width, wh = ui.height;
    double pen = left_px;
    while (*s && *s != '\n' && *s != '\r') {
        // Only the right edge is cut here; the line test of the caller and the GL scissor handle
        // the rest.
        if (pen > clip_right_px) break; // the rest of the line is clipped away
        const uint8_t g = kr_ui_codepoint_glyph(kr_ui_utf8_next(&s), true);
        const ui_font_char_st &c = font->ft_char[g & 0x7F];
        if (c.size_x >= 1 && c.size_y >= 1) {
            // bearing_y is measured up from the baseline while screen y grows downward, hence the
            // subtraction.
            const double x0 = pen + c.bearing_x, y0 = base - c.bearing_y;
            const double x1 = x0 + c.size_x, y1 = y0 + c.size_y;
            // Window pixels to clip space: with a width of 800, x0 200 gives -0.5; y is flipped,
            // so the top of the window is +1.
            const float nx0 = (float)(2.0 * x0 / ww - 1), nx1 = (float)(2.0 * x1 / ww - 1);
            const float ny0 = (float)(1 - 2.0 * y0 / wh), ny1 = (float)(1 - 2.0 * y1 / wh);
            const float u0 = (float)c.atlas_x / aw, u1 = (float)(c.atlas_x + c.size_x) / aw;
            const float v0 = (float)c.atlas_y / ah, v1 = (float)(c.atlas_y + c.size_y) / ah;
            // Two triangles of three vertices each per glyph, drawn with GL_TRIANGLES.
            text_vertices.push_back({nx0, ny0, u0, v0});
            text_vertices.push_back({nx1, ny0, u1, v0});
            text_vertices.push_back({nx0, ny1, u0, v1});
            text_vertices.push_back({nx1, ny0, u1, v0});
            text_vertices.push_back({nx1, ny1, u1, v1});
            text_vertices.push_back({nx0, ny1, u0, v1});
        }
        pen += c.advance / 64;
    }
}

} // namespace

// The shaders are flagged for deletion right after the link and are freed together with the
// program; any failure returns 0, which the callers treat as "no program".
GLuint ui_build_program(const char *vs_file, const char *vs_builtin, const char *fs_file, const char *fs_builtin)
{
    const GLuint vs = compile(GL_VERTEX_SHADER, vs_file, vs_builtin);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, fs_file, fs_builtin);
    if (!vs || !fs) {
        kr_warning("ERROR loading vertex & fragment shaders\n");
        if (vs) glDeleteShader(vs);
        if (fs) glDeleteShader(fs);
        return 0;
    }
    GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        kr_warning("ERROR linking shader program\n");
        glDeleteProgram(p);
        return 0;
    }
    return p;
}

void ui_fonts_free(void)
{
    for (int i = 0; i < UI_MAX_FONT_COUNT; ++i) {
        free_font(&ui_fonts[i]);
        free_font(&ui_mono_fonts[i]);
    }
}

void ui_fonts_load(bool announce)
{
    ui_fonts_free();
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) {
        kr_warning("Could not init Freetype\n");
        return;
    }
    load_face(lib, 0, ui_fonts, announce);
    load_face(lib, 1, ui_mono_fonts, announce);
    FT_Done_FreeType(lib);
    std::fflush(stdout);
}

void ui_shaders_build(void)
{
    ui.text_shader_program = ui_build_program("shaders/text_shader.vs", TEXT_VS, "shaders/text_shader.ts", TEXT_FS);
    // Needs a current GL context; the text buffer is created here and filled again on every draw.
    glGenBuffers(1, &ui.text_vbo);
    ui.bitmap_shader_program = ui_build_program("shaders/bitmap_shader.vs", BITMAP_VS, "shaders/bitmap_shader.ts",
                                                BITMAP_FS);
    // A new program has new locations, so the next draw looks them up again.
    ui.text_lookup_done = false;
}

void ui_shaders_free(void)
{
    if (ui.text_shader_program) glDeleteProgram(ui.text_shader_program);
    if (ui.bitmap_shader_program) glDeleteProgram(ui.bitmap_shader_program);
    if (ui.text_vbo) glDeleteBuffers(1, &ui.text_vbo);
    ui.text_shader_program = ui.bitmap_shader_program = ui.text_vbo = 0;
    ui.text_lookup_done = false;
}

extern "C" {

// x and y are logical, and y is the top of the first line; all lines go into one vertex buffer and
// are drawn with a single draw call in the font's atlas.
void kr_ui_draw_string_impl(const char *str, const ui_font_st *font, int32_t x, int32_t y, uint16_t align,
                            color_t color)
{
    if (!str || !font || !*str || !ui.window) return;
    if (!text_lookups()) return;
    const int32_t lines = (int32_t)kr_str_get_line_count(str);
    // Three lines of char_height 20 move y up by 30.
    if (align & UI_VALIGN_CENTER) y -= lines * font->char_height / 2;

    // Lines wholly outside the mask add no quads (a long text through a small window).
    const int32_t clip_top = ui.mask_on ? ui.mask_y : INT32_MIN / 2;
    const int32_t clip_bottom = ui.mask_on ? ui.mask_y + ui.mask_h : INT32_MAX / 2;
    // The pen in append_line moves in window pixels, so the right edge is scaled the same way.
    const double clip_right_px = ui.mask_on ? (double)(ui.mask_x + ui.mask_w) * ui.scalex : 1e12;

    text_vertices.clear();
    const char *s = str;
    while (*s) {
        const char *end = s;
        while (*end && *end != '\n' && *end != '\r') ++end;
        if (end != s) {
            // Line spans y to y plus char_height; only lines that overlap the mask vertically add
            // quads.
            if (y + (int32_t)font->char_height > clip_top && y < clip_bottom) {
                // Measured only when an alignment needs it, and converted back to logical pixels.
                const int32_t w = (align & (UI_HALIGN_CENTER | UI_HALIGN_RIGHT))
                                      ? (int32_t)(line_width_px(s, font) / ui.scalex)
                                      : 0;
                int32_t left = x;
                if (align & UI_HALIGN_CENTER)
                    left = x - w / 2;
                else if (align & UI_HALIGN_RIGHT)
                    left = x - w;
                append_line(s, font, left * ui.scalex, y * ui.scaley, clip_right_px);
            }
        }
        // An empty line between paragraphs keeps its height; the LF of a CR LF pair ends no line of its own.
        if (end != s || !(*end == '\n' && s > str && s[-1] == '\r')) y += font->char_height;
        s = *end ? end + 1 : end;
    }
    if (text_vertices.empty()) return;

    // After kr_uic the value is read as alpha in the top byte, then red, green and blue.
    const color_t c = kr_uic(color);
    glUseProgram(ui.text_shader_program);
    glUniform4f(ui.text_u_color, (float)((c >> 16) & 0xFF) / 255.0f, (float)((c >> 8) & 0xFF) / 255.0f,
                (float)(c & 0xFF) / 255.0f, (float)(c >> 24) / 255.0f);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, font->atlas_tex);
    glUniform1i(ui.text_u_tex, 0);
    glBindBuffer(GL_ARRAY_BUFFER, ui.text_vbo);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(text_vertices.size() * sizeof(text_vertex)), text_vertices.data(),
                 GL_DYNAMIC_DRAW);
    // The attribute is enabled only for this draw and disabled again after it.
    glEnableVertexAttribArray((GLuint)ui.text_a_coord);
    glVertexAttribPointer((GLuint)ui.text_a_coord, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glDrawArrays(GL_TRIANGLES, 0, (GLsizei)text_vertices.size());
    glDisableVertexAttribArray((GLuint)ui.text_a_coord);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
}

// Returns the widest of the lines split at CR or LF, in logical pixels; an empty or null string
// gives 0.
int32_t kr_ui_get_string_width(const char *str, const ui_font_st *font)
{
    if (!str || !font) return 0;
    int32_t widest = 0, w = 0;
    while (*str) {
        const uint32_t cp = kr_ui_utf8_next(&str);
        if (cp == '\n' || cp == '\r') {
            w = 0;
            continue;
        }
        w += font->ft_char[kr_ui_codepoint_glyph(cp, true) & 0x7F].advance / 64;
        if (w > widest) widest = w;
    }
    return (int32_t)(widest / ui.scalex);
}

void kr_ui_fonts_reload(void) { ui_fonts_load(false); }

// Renders one font at an exact pixel size that ui.scale does not multiply, though char_height is
// still divided by it; face_index 0 selects the sans face and any other value the mono face. It
// returns false, leaving font as it was, when FreeType or the face cannot be opened.
bool kr_ui_font_render(ui_font_st *font, int face_index, int32_t pixel_size)
{
    if (!font) return false;
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return false;
    FT_Face face = nullptr;
    bool embedded = false;
    const bool ok = open_face(lib, face_index, &face, &embedded);
    if (ok) {
        set_font_size(font, face, pixel_size);
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return ok;
}

} // extern "C"
