# Writes the browser page as a C++ byte array: cmake -DIN=... -DOUT=... -P
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "// Generated from page.html.\n#include <string>\n#include \"apps/desktop/server.h\"\nnamespace kz9_desktop {\nnamespace {\nconst char kPage[] = {${bytes}};\n}\nconst std::string& PAGE() {\n  static const std::string p(kPage, sizeof kPage);\n  return p;\n}\n}  // namespace kz9_desktop\n")
