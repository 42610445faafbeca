// SPDX-License-Identifier: GPL-3.0-or-later
// The theme file reader of the graphical menu: the tree it builds from good
// files, the positioned message of every syntax error, dimension expressions
// and the numbers of component properties.

#include <gtest/gtest.h>

#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/err.h>
#include <vorn/mod/picmenu.h>
#include <vorn/mod/trig.h>

#include "gfx/gui.h"
#include "gfx/theme.h"

namespace {

using picmenu::theme_doc;
using picmenu::theme_node;
using picmenu::theme_prop;

vorn_test::memfs fs("themedisk", "themetestfs", 4714);

// The message without the source location the error slot begins with.
std::string message() {
  std::string m = vorn_errmsg;
  size_t at = m.find(".cpp:");
  return at == std::string::npos ? m : m.substr(m.find(':', at + 5) + 1);
}

class Theme : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    fs.register_all();
  }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

// The document as one line of text: globals as name=value, components as
// type@line:col{props children}.
std::string show_props(const theme_prop *p, const char *sep) {
  std::string s;
  for (; p; p = p->next) {
    if (!s.empty())
      s += " ";
    s += std::string(p->name) + sep + p->value;
  }
  return s;
}
std::string show_nodes(const theme_node *n) {
  std::string s;
  for (; n; n = n->next) {
    if (!s.empty())
      s += " ";
    s += std::string(picmenu::node_type_name(n->type)) + "@" + std::to_string(n->line) + ":" +
         std::to_string(n->col) + "{" + show_props(n->props, "=");
    if (n->children)
      s += (n->props ? " " : "") + show_nodes(n->children);
    s += "}";
  }
  return s;
}

struct parsed {
  vorn_err_t err;
  std::string text;  // the tree, or the message
};
parsed parse(const std::string &src) {
  theme_doc *doc = nullptr;
  vorn_err_t err = picmenu::parse_theme(src.data(), src.size(), "t/theme.txt", &doc);
  parsed r{err, ""};
  if (err == VORN_ERR_NONE) {
    r.text = show_props(doc->globals, ":");
    std::string nodes = show_nodes(doc->roots);
    if (!nodes.empty())
      r.text += (r.text.empty() ? "" : " | ") + nodes;
    picmenu::free_theme(doc);
  } else {
    EXPECT_EQ(doc, nullptr);
    r.text = message();
  }
  vorn_errno = VORN_ERR_NONE;
  return r;
}

TEST_F(Theme, GoodFilesGiveTheirTree) {
  struct {
    const char *src;
    const char *tree;
  } cases[] = {
      {"", ""},
      {"# a comment\n\ntitle-text: \"Boot\"\n", "title-text:Boot"},
      {"title-text : \"a b\"\ndesktop-color:\"#123\"", "title-text:a b desktop-color:#123"},
      // A value runs to the next quote, newlines included; no escapes.
      {"title-text: \"two\nlines\\\"", "title-text:two\nlines\\"},
      // A line that does not begin with a name is skipped.
      {"  ; junk here\ntitle-text: \"x\"", "title-text:x"},
      {"+ label { text = \"Hello, world\" color = #fff }\n",
       "label@1:1{text=Hello, world color=#fff}"},
      {"+canvas{\n  left = (50% - 10)\n  # not a property\n  +label{}\n}",
       "canvas@1:1{left=(50% - 10) label@4:3{}}"},
      {"+vbox { +hbox { +image { file = a.png } } +label { } }",
       "vbox@1:1{hbox@1:9{image@1:17{file=a.png}} label@1:43{}}"},
      {"+boot_menu{item_height=42 }+progress_bar{id=__timeout__ }+circular_progress{}",
       "boot_menu@1:1{item_height=42} progress_bar@1:28{id=__timeout__} "
       "circular_progress@1:58{}"},
      // A bare value runs to white space, braces included.
      {"+label{text=a}\n}", "label@1:1{text=a}}"},
  };
  for (const auto &c : cases) {
    parsed r = parse(c.src);
    EXPECT_EQ(r.err, VORN_ERR_NONE) << c.src << ": " << r.text;
    EXPECT_EQ(r.text, c.tree) << c.src;
  }
}

TEST_F(Theme, SyntaxErrorsNameFileLineAndColumn) {
  struct {
    const char *src;
    const char *message;
  } cases[] = {
      {"title-text \"Boot\"",
       "t/theme.txt:1:12 missing separator after property name `title-text'"},
      {"title-text: Boot",
       "t/theme.txt:1:13 property value invalid; enclose literal values in quotes (\")"},
      {"\n title-text: \"\"", "t/theme.txt:2:15 missing property value"},
      {"title-text: \"Boot", "t/theme.txt:1:13 unterminated string in theme file"},
      {"+button {}", "t/theme.txt:1:8 unknown object type `button'"},
      {"+label text = x", "t/theme.txt:1:8 expected `{' after object type name `label'"},
      {"+label { +label { } }", "t/theme.txt:1:10 attempted to add object to non-container"},
      {"+label { = 3 }", "t/theme.txt:1:10 identifier expected in theme file"},
      {"+label { text 3 }", "t/theme.txt:1:15 expected `=' after property name `text'"},
      {"+label { text =", "t/theme.txt:1:16 expression expected in theme file"},
      {"+label { text = \"x }", "t/theme.txt:1:17 unterminated string in theme file"},
      {"+label { left = (1 }", "t/theme.txt:1:17 unterminated parenthesis in theme file"},
      {"\n  +canvas {\n +label{}", "t/theme.txt:2:3 missing `}' for the `canvas' object begun here"},
  };
  for (const auto &c : cases) {
    parsed r = parse(c.src);
    EXPECT_EQ(r.err, VORN_ERR_IO) << c.src;
    EXPECT_EQ(r.text, c.message) << c.src;
  }
  // A NUL inside the file is refused, not taken as its end.
  std::string nul("title-text: \"a\0b\"", 17);
  parsed r = parse(nul);
  EXPECT_EQ(r.err, VORN_ERR_IO);
  EXPECT_EQ(r.text, "t/theme.txt: theme file contains a NUL byte");
}

TEST_F(Theme, DeepNestingIsRefused) {
  std::string deep;
  for (int i = 0; i < 40; i++)
    deep += "+canvas{";
  parsed r = parse(deep);
  EXPECT_EQ(r.err, VORN_ERR_IO);
  EXPECT_EQ(r.text, "t/theme.txt:1:257 objects nested more than 32 deep");
  // At the limit it is fine.
  std::string ok;
  for (int i = 0; i < picmenu::max_depth; i++)
    ok += "+canvas{";
  for (int i = 0; i < picmenu::max_depth; i++)
    ok += "}";
  EXPECT_EQ(parse(ok).err, VORN_ERR_NONE);
}

TEST_F(Theme, DimensionExpressions) {
  struct {
    const char *text;
    int32_t size;
    int32_t resolved;
  } cases[] = {
      {"50%-100", 1024, 412},  // the canvas edge case: x = 412
      {"100", 1024, 100},
      {"(100% - 20)", 640, 620},
      {"--10", 0, 10},
      {"-+-5%", 200, 10},
      {"0x10", 0, 16},
      {"33%", 300, 99},  // (33 * 65536 + 50) / 100 = 21627; 21627 * 300 / 65536 = 99.0005
      {"-50%", 100, -50},
      {"1%+1%+1", 100, 2},  // two rounded 1% terms: 655 + 655 = 1310 -> 1.99 -> 1, + 1
  };
  for (const auto &c : cases) {
    picmenu::dimension d;
    ASSERT_EQ(picmenu::parse_dimension(c.text, &d), VORN_ERR_NONE) << c.text << vorn_errmsg;
    EXPECT_EQ(picmenu::resolve_dimension(d, c.size), c.resolved) << c.text;
  }
  for (const char *bad : {"", "abc", "10px", "50%%", "99999999999", "2147483647+1", "()"}) {
    picmenu::dimension d{7, 7};
    EXPECT_EQ(picmenu::parse_dimension(bad, &d), VORN_ERR_BAD_ARGUMENT) << bad;
    EXPECT_EQ(d.absolute, 7) << bad;
    vorn_errno = VORN_ERR_NONE;
  }
  // Resolving never overflows 32 bits.
  EXPECT_EQ(picmenu::resolve_dimension({INT32_MAX, INT32_MAX}, INT32_MAX), INT32_MAX);
}

TEST_F(Theme, NumbersOfComponentProperties) {
  struct {
    const char *text;
    vorn_err_t err;
    int64_t value;
  } cases[] = {
      {"42", VORN_ERR_NONE, 42},
      {"-7", VORN_ERR_NONE, -7},
      {" 16 ", VORN_ERR_NONE, 16},
      {"5000000", VORN_ERR_NONE, 65535},  // clamped to the range asked for
      {"99999999999999999999", VORN_ERR_OUT_OF_RANGE, 65535},
      {"-99999999999999999999", VORN_ERR_OUT_OF_RANGE, -65535},
      {"4x", VORN_ERR_BAD_ARGUMENT, 1},
      {"", VORN_ERR_BAD_ARGUMENT, 1},
  };
  for (const auto &c : cases) {
    int64_t v = 1;
    EXPECT_EQ(picmenu::parse_number(c.text, -65535, 65535, &v), c.err) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    if (c.err == VORN_ERR_OUT_OF_RANGE) {
      EXPECT_TRUE(std::string(vorn_errmsg).ends_with(":overflow is detected")) << vorn_errmsg;
    }
    vorn_errno = VORN_ERR_NONE;
  }
}

// A view of the theme text on a 1024x768 screen, or null with the error.
struct vorn_picmenu_view *view_of(const std::string &src) {
  fs.put("/t.txt", src);
  vorn_errno = VORN_ERR_NONE;
  return vorn_picmenu_view_new(fs.path("/t.txt").c_str(), 1024, 768);
}

TEST_F(Theme, ApplyingAThemeReportsWhatIsWrongAndWhere) {
  struct {
    const char *src;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"title-text: \"x\"\nfoo: \"bar\"", VORN_ERR_BAD_ARGUMENT,
       "(themedisk)/t.txt:2:1 unknown property `foo'"},
      {"desktop-image-scale-method: \"zoom\"", VORN_ERR_BAD_ARGUMENT,
       "Unsupported scale method: zoom"},
      {"desktop-image-h-align: \"middle\"", VORN_ERR_BAD_ARGUMENT,
       "Unsupported horizontal align method: middle"},
      {"desktop-image-v-align: \"up\"", VORN_ERR_BAD_ARGUMENT,
       "Unsupported vertical align method: up"},
      {"terminal-box: \"box.png\"", VORN_ERR_BAD_ARGUMENT,
       "missing `*' in box pixmap pattern `box.png'"},
      {"terminal-left: \"10px\"", VORN_ERR_BAD_ARGUMENT,
       "(themedisk)/t.txt:1:1 invalid dimension `10px'"},
      {"+canvas {\n +label { left = 10px }\n}", VORN_ERR_BAD_ARGUMENT,
       "(themedisk)/t.txt:2:11 invalid dimension `10px'"},
      {"+boot_menu { item_height = 99999999999999999999 }", VORN_ERR_OUT_OF_RANGE,
       "(themedisk)/t.txt:1:14 overflow is detected"},
      {"+boot_menu { scrollbar_slice = north }", VORN_ERR_BAD_ARGUMENT,
       "(themedisk)/t.txt:1:14 Unsupported scrollbar slice: north"},
      {"+circular_progress { start_angle = 90turns }", VORN_ERR_BAD_ARGUMENT,
       "(themedisk)/t.txt:1:22 invalid angle `90turns'"},
      {"title-text: Boot", VORN_ERR_IO,
       "(themedisk)/t.txt:1:13 property value invalid; enclose literal values in quotes (\")"},
  };
  for (const auto &c : cases) {
    struct vorn_picmenu_view *v = view_of(c.src);
    EXPECT_EQ(v, nullptr) << c.src;
    vorn_picmenu_view_destroy(v);
    EXPECT_EQ(vorn_errno, c.err) << c.src;
    EXPECT_EQ(message(), c.message) << c.src;
  }
  // Missing pictures leave the rest of the theme working.
  struct vorn_picmenu_view *v =
      view_of("desktop-image: \"missing.png\"\ntitle-text: \"ok\"\n"
              "+image { file = missing.png }\n+boot_menu { menu_pixmap_style = \"m_*.png\" }");
  ASSERT_NE(v, nullptr) << vorn_errmsg;
  EXPECT_STREQ(v->title_text, "ok");
  vorn_picmenu_view_destroy(v);
  // A missing file is the file's error.
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_picmenu_view_new(fs.path("/none.txt").c_str(), 640, 480), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_FILE_NOT_FOUND);
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(Theme, ComponentsArePlacedByTheirRequests) {
  struct vorn_picmenu_view *v = view_of(
      "+label { left = 50%-100 top = 10 width = 64 height = 20 }\n"
      "+label { left = 2000 top = 760 width = 100 height = 100 }\n"
      "+vbox { left = 0 top = 100 width = 300 height = 300\n"
      "  +label { height = 40 } +label { height = 50% } }\n"
      "+hbox { left = 0 top = 500 width = 400 height = 20\n"
      "  +label { width = 25% } +label { width = 100 } }\n");
  ASSERT_NE(v, nullptr) << vorn_errmsg;
  auto bounds = [](picmenu::component *c) {
    return std::to_string(c->bounds.x) + "," + std::to_string(c->bounds.y) + " " +
           std::to_string(c->bounds.width) + "x" + std::to_string(c->bounds.height);
  };
  picmenu::component *c = v->canvas->children;
  EXPECT_EQ(bounds(c), "412,10 64x20");
  c = c->next;  // x past the edge: pulled back 32 pixels; both sizes cut to fit
  EXPECT_EQ(bounds(c), "992,760 32x8");
  c = c->next;
  EXPECT_EQ(bounds(c->children), "0,0 0x40");
  EXPECT_EQ(bounds(c->children->next), "0,40 0x150");
  c = c->next;
  EXPECT_EQ(bounds(c->children), "0,0 100x16");
  EXPECT_EQ(bounds(c->children->next), "100,0 100x16");
  vorn_picmenu_view_destroy(v);
}

TEST_F(Theme, Angles) {
  struct {
    const char *text;
    vorn_err_t err;
    int angle;
  } cases[] = {
      {"90deg", VORN_ERR_NONE, 64},   {"-64", VORN_ERR_NONE, -64},
      {"45deg", VORN_ERR_NONE, 32},   {"1deg", VORN_ERR_NONE, 1},  // 0.71 rounds up
      {"-90\xc2\xb0", VORN_ERR_NONE, -64}, {"360deg", VORN_ERR_NONE, 256},
      {"deg", VORN_ERR_BAD_ARGUMENT, 7}, {"12rad", VORN_ERR_BAD_ARGUMENT, 7},
      {"999999999999", VORN_ERR_BAD_ARGUMENT, 7},
  };
  for (const auto &c : cases) {
    int a = 7;
    EXPECT_EQ(picmenu::parse_angle(c.text, &a), c.err) << c.text;
    EXPECT_EQ(a, c.angle) << c.text;
    vorn_errno = VORN_ERR_NONE;
  }
}

TEST_F(Theme, TrigTablesAgree) {
  EXPECT_EQ(vorn_trig_sin(0), 0);
  EXPECT_EQ(vorn_trig_sin(64), VORN_TRIG_FRACTION_SCALE);
  EXPECT_EQ(vorn_trig_sin(-64), -VORN_TRIG_FRACTION_SCALE);
  EXPECT_EQ(vorn_trig_cos(128), -VORN_TRIG_FRACTION_SCALE);
  for (int i = 0; i < VORN_TRIG_ANGLE_MAX; i++) {
    EXPECT_EQ(vorn_trig_cos(i), vorn_trig_sin(i + 64)) << i;
    EXPECT_EQ(vorn_trig_sin(i), -vorn_trig_sin(i + 128)) << i;
  }
}

}  // namespace
