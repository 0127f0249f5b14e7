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
  // Entries are appended one by one as their terminators are found, so a
  // count larger than the stream fails at the first missing terminator and
  // never sizes an allocation.
  for (kz9_core::Varint i = 0; i < n; ++i) {
    size_t end = buf.find('\0', p);
    if (end == base::BytesView::npos) throw base::ValueError("unterminated vocabulary entry");
    base::BytesView entry = buf.substr(p, end - p);
    if (!base::is_valid_utf8(entry)) base::decode_utf8_strict(entry);  // raises UnicodeDecodeError
    out.emplace_back(entry);
    p = end + 1;
  }
  return out;
}

}  // namespace osmxml_codec
