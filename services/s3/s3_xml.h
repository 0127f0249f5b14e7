// Readers of the XML bodies that an S3 endpoint answers with: a
// ListObjectsV2 page, an error body, the upload id of a new multipart
// upload and the answer to its completion.
//
// libxml2 parses every body with the network off; a body that declares a
// document type is refused before any entity could be expanded (S3 sends
// none), and only text and CDATA children make up an element's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz9_s3 {

// One element of a listing's Contents.
struct ListEntry {
  std::string key;            // Key
  std::string last_modified;  // LastModified, as sent (ISO 8601)
  uint64_t size = 0;          // Size
  std::string etag;           // ETag, as sent (quotes included)
};

// One ListObjectsV2 page.
struct ListPage {
  std::vector<ListEntry> contents;         // in the order received
  bool truncated = false;                  // IsTruncated is "true"
  std::optional<std::string> next_token;   // NextContinuationToken, when present
};

// The Code and Message of an S3 error body (empty when absent).
struct ErrorBody {
  std::string code;
  std::string message;
};

// Parses a ListBucketResult. Raises ValueError "malformed listing: ..."
// for a body that is not such a document (not XML, another root, a
// Contents without Key, a Size that is no number).
ListPage parse_list_page(std::string_view body);

// The Code and Message of an Error document; none for a body that is not
// one (any parse failure included). Never raises.
std::optional<ErrorBody> parse_error_body(std::string_view body);

// The UploadId of an InitiateMultipartUploadResult. Raises ValueError for
// a body without one.
std::string parse_upload_id(std::string_view body);

// True when a CompleteMultipartUpload answer is a CompleteMultipartUploadResult;
// an Error document (S3 may send one with status 200) gives false and its
// code and message in `error`. Raises ValueError for any other body.
bool parse_complete_result(std::string_view body, ErrorBody& error);

}  // namespace kz9_s3
