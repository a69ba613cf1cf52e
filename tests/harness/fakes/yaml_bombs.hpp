// YAML documents that cost far more to walk than to read: an alias bomb (nine levels of nine aliases,
// about 387 million nodes once expanded), lists nested n deep, and a text just over a mebibyte. Each is
// put under a key the readers do not know, so that only a bound on the whole document refuses it.
#pragma once

#include <string>

namespace corvane::testdata {

inline constexpr const char* kAliasBomb =
    "laughs:\n"
    "  a: &a [x, x, x, x, x, x, x, x, x]\n"
    "  b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
    "  c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
    "  d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
    "  e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
    "  f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
    "  g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
    "  h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
    "  i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h]\n";

// A list that holds itself.
inline constexpr const char* kSelfAlias = "loop: &l [x, *l]\n";

inline std::string DeepList(int n) { return "deep: " + std::string(n, '[') + "x" + std::string(n, ']') + "\n"; }

inline std::string HugeComment() { return "# " + std::string(1 << 20, 'x') + "\n"; }

}  // namespace corvane::testdata
