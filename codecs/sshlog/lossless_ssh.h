// LosslessSSH: the sshd syslog codec (domain "ssh", codec id 0).
//
// Each line is read as latin-1 text and stored one of three ways (its byte
// in `flags`):
//   0 verbatim        the whole line in `verbatim`
//   1 structured raw  prefix fields + the message in `rawmsgs`
//   2 templated       prefix fields + template index + variables
// A line is structured only when its prefix rebuilds exactly (a pid with a
// leading zero or above 2^64 - 1 does not) and, when templated, its
// variables hold no 0x00 byte; everything else goes verbatim, so every
// stream set decodes to the input.
//
// Streams, in container order (text streams join their entries with 0x0A):
//   meta          varint line count, then 1 byte trailing-newline flag
//   templates     the template texts (latin-1) joined with 0x0A
//   flags         one byte per line: 0, 1 or 2
//   months, days, times, hosts   prefix fields of kinds 1 and 2
//   pids          varint pid of every line of kind 1 and 2
//   template_ids  varint template index of every line of kind 2
//   vars          per kind-2 line: its variables joined with 0x00
//   rawmsgs       message of every kind-1 line
//   verbatim      every kind-0 line
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "codecs/sshlog/templates.h"
#include "codecs/codec.h"

namespace sshlog_codec {

// The twelve stream names, in the order they are written.
inline constexpr std::array<const char*, 12> STREAM_NAMES = {
    "meta", "templates", "flags", "months", "days", "times",
    "hosts", "pids", "template_ids", "vars", "rawmsgs", "verbatim"};

// A template match: the template index and the variable texts (views into
// the message).
struct TemplateMatch {
  size_t index;
  std::vector<BytesView> vars;
};

class LosslessSSH : public kz9::Codec {
 public:
  // Loads the template file when `template_csv` is given and not empty;
  // otherwise the library is empty. Raises the file's OSError or
  // UnicodeDecodeError.
  explicit LosslessSSH(std::optional<std::string> template_csv = std::nullopt);

  // Encodes the text's lines (see encode_lines).
  kz9::EncodeResult encode_bytes(BytesView input) override;

  bool has_encode_lines() const override { return true; }
  // Encodes lines into the twelve streams. Raises ValueError for a line
  // holding 0x0A, UnicodeEncodeError when a template text is not latin-1.
  kz9::LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) override;

  // Rebuilds the bytes. A `templates` stream, when present, replaces the
  // object's template texts (and stays for later calls). Raises KeyError
  // for a missing stream, ValueError for a bad varint, IndexError when a
  // stream runs short or a template index is out of range.
  Bytes decode(const base::StreamSet& streams) override;
  // decode(), handed on a line end at a time in pieces of about a MiB.
  void decode_into(const base::StreamSet& streams, const DecodeSink& sink) override;
  bool decodes_in_pieces() const override { return true; }

  // The line-entry streams are read front to back.
  std::vector<std::string> arriving_streams() const override {
    return {"months", "days", "times", "hosts", "vars", "rawmsgs", "verbatim"};
  }
  void decode_arriving(const base::StreamSet& streams, const std::string& name, base::ArrivingStream& arriving,
                       const DecodeSink& sink) override;

  // First template that matches and rebuilds `msg`; absent when none does.
  std::optional<TemplateMatch> match_template(BytesView msg) const;
  // The template text at `tindex` with its placeholders filled by `vars_`.
  // Raises IndexError for an index beyond the texts.
  Bytes _fill_template(size_t tindex, const std::vector<BytesView>& vars_) const;

  const std::vector<Template>& templates() const { return library_.templates(); }
  std::vector<Bytes> template_strs() const { return library_.template_strs(); }

 private:
  TemplateLibrary library_;
};

}  // namespace sshlog_codec
