#include "codecs/osmxml/varint_readers.h"

#include "codecs/sshlog/varint.h"
#include "core/errors.h"
#include "core/utf8.h"

namespace osmxml_codec {

std::pair<SignedVarint, size_t> decode_signed_varint(base::BytesView buf, size_t pos) {
  auto [v, next] = sshlog_codec::decode_varint(buf, pos);
  SignedVarint value = (v & 1) ? -static_cast<SignedVarint>((v + 1) >> 1) : static_cast<SignedVarint>(v >> 1);
  return {value, next};
}

std::vector<std::string> decode_vocab(base::BytesView buf) {
  auto [n, p] = sshlog_codec::decode_varint(buf, 0);
  std::vector<std::string> out;
  // Each entry takes at least one byte, so a count beyond the buffer is
  // damage; never reserve from it.
  if (n > buf.size()) throw base::ValueError("vocabulary count exceeds its stream");
  for (kz9_core::Varint i = 0; i < n; ++i) {
    size_t end = buf.find('\0', p);
    if (end == base::BytesView::npos) throw base::ValueError("unterminated vocabulary entry");
    base::BytesView entry = buf.substr(p, end - p);
    base::decode_utf8_strict(entry);  // validates
    out.emplace_back(entry);
    p = end + 1;
  }
  return out;
}

}  // namespace osmxml_codec
