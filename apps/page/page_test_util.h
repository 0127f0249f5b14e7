// What a written page embeds, read back by the page tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/bytes.h"

namespace kz9_page {

// The bytes of the Base64 literal that `const NAME = b64("...")` holds in
// a page's script.
inline base::Bytes embedded_b64(const std::string& html, const std::string& name) {
  const std::string lead = "const " + name + " = b64(\"";
  size_t at = html.find(lead);
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return {};
  at += lead.size();
  const std::string b64 = html.substr(at, html.find('"', at) - at);
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n) - (b64.size() >= 2 && b64.end()[-1] == '=' ? (b64.end()[-2] == '=' ? 2 : 1) : 0));
  return out;
}

}  // namespace kz9_page
