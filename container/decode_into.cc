#include "container/decode_into.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "container/pack.h"
#include "container/stream_directory.h"
#include "core/arriving_stream.h"
#include "core/byte_source.h"
#include "core/entropy.h"
#include "core/resources.h"

namespace kz9 {
namespace {

// A decoder thread beside the consumer, when the policy allows two.
bool decode_beside() { return base::encode_workers(2, kDecoderMemory) > 1; }

// The stream a codec renders from while it decodes.
class ArrivingHandOver : public StreamHandOver {
 public:
  explicit ArrivingHandOver(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::vector<std::string>& candidates() const override { return names_; }
  void start(const std::string& name, int backend, BytesView body) override {
    (void)name;
    reader_ = std::make_unique<base::BackendReader>(body, backend);
    base::BackendReader* reader = reader_.get();
    stream_ = std::make_unique<base::ArrivingStream>(
        [reader](char* out, size_t n) { return reader->read(out, n); });
  }
  std::exception_ptr settle() override { return stream_->settle(); }
  base::ArrivingStream& stream() { return *stream_; }

 private:
  std::vector<std::string> names_;
  std::unique_ptr<base::BackendReader> reader_;
  std::unique_ptr<base::ArrivingStream> stream_;  // stopped before reader_ goes
};

}  // namespace

void raw_decode_into(BytesView payload, int backend, const Codec::DecodeSink& sink) {
  base::BackendReader reader(payload, backend);
  base::ArrivingStream stream([&reader](char* out, size_t n) { return reader.read(out, n); }, decode_beside());
  for (BytesView piece; !(piece = stream.next()).empty();) sink(piece);
}

std::string codec_damage_text(const std::string& domain) { return "the " + domain + " streams do not decode"; }

void unpack_decode_into(BytesView blob, size_t pos, bool checked, const std::string& domain, Codec& codec,
                        const Codec::DecodeSink& sink) {
  const std::string damaged = codec_damage_text(domain);
  std::vector<std::string> names = codec.arriving_streams();
  if (names.empty() || !decode_beside()) {
    const StreamSet streams = unpack_to_end(blob, pos, checked);
    base::decoding(damaged, [&] { codec.decode_into(streams, sink); });
    return;
  }
  ArrivingHandOver hand(std::move(names));
  DirectoryRules rules;
  rules.hand_over = &hand;
  rules.checked = checked;
  StreamDirectory dir = read_stream_directory(base::MemorySource(blob), pos, rules);
  // Any later fault is raised only once the handed-over stream is known
  // to have decoded well: its own error comes first.
  auto stream_error_first = [&] {
    if (!dir.handed_over) return;
    if (std::exception_ptr first = hand.settle()) std::rethrow_exception(first);
  };
  if (dir.end != blob.size()) {
    stream_error_first();
    throw KZ9Error(TRAILING_BYTES_TEXT);
  }
  if (!dir.handed_over) {
    base::decoding(damaged, [&] { codec.decode_into(dir.streams, sink); });
    return;
  }
  try {
    codec.decode_arriving(dir.streams, *dir.handed_over, hand.stream(), sink);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    stream_error_first();
    base::rethrow_as_damage(damaged, failure);
  }
  // The codec may have stopped short of the stream's end: the rest must
  // still decode (a damaged tail is refused as by a whole decode).
  stream_error_first();
}

}  // namespace kz9
