# Writes the page template as a C++ byte array: cmake -DIN=... -DOUT=... -P
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "// Generated from page_template.html.\n#include <string>\n#include \"apps/page/page.h\"\nnamespace kz9_page {\nnamespace {\nconst char kTemplate[] = {${bytes}};\n}\nconst std::string& TEMPLATE() {\n  static const std::string t(kTemplate, sizeof kTemplate);\n  return t;\n}\n}  // namespace kz9_page\n")
