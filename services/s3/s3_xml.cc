/*
 * Turns S3 answer bodies into plain values by way of a libxml2 tree. Each public reader calls
 * parse(), checks the root element with named(), then copies out the text of direct children. The
 * DocPtr local to each reader owns the tree, so node pointers must not outlive it. An unusable
 * body ends in a ValueError, except in parse_error_body(), which returns nothing.
 */
#include "services/s3/s3_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>

#include "core/errors.h"
#include "core/text.h"

namespace kz9_s3 {
namespace {

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

void quiet_errors(void*, const char*, ...) {}

// The parsed document, or none when the body is not well-formed XML or
// declares a document type.
DocPtr parse(std::string_view body) {
  // A function-local static is initialised once even when several threads arrive together, so
  // libxml2 is set up before the first parse.
  static const bool init = [] {
    xmlInitParser();
    return true;
  }();
  (void)init;
  // xmlReadMemory() takes the length as an int; a larger body would be cut or turned negative by
  // the cast below.
  if (body.size() > static_cast<size_t>(INT_MAX)) return DocPtr(nullptr, &xmlFreeDoc);
  xmlSetGenericErrorFunc(nullptr, quiet_errors);
  // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading, no
  // network access.
  DocPtr doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), "s3.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
             &xmlFreeDoc);
  // Freeing the tree here gives callers the same null as broken XML, and text_of() never meets
  // nodes from a declared entity.
  if (doc && (doc->intSubset || doc->extSubset)) doc.reset();
  return doc;
}

// Null is accepted, so callers can pass a missing root directly. Only the local name is compared:
// a root matches with or without the S3 namespace.
bool named(const xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The concatenated text and CDATA children of `n`.
std::string text_of(const xmlNode* n) {
  // Text inside nested elements is skipped: <Key>a<b>c</b>d</Key> gives "ad".
  std::string out;
  for (const xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char*>(c->content);
  return out;
}

const xmlNode* child(const xmlNode* n, const char* name) {
  for (const xmlNode* c = n->children; c; c = c->next)
    if (named(c, name)) return c;
  return nullptr;
}

// Keeps an absent element (nullopt) apart from an empty one (""), which the Key check in
// parse_list_page() relies on.
std::optional<std::string> child_text(const xmlNode* n, const char* name) {
  const xmlNode* c = child(n, name);
  if (!c) return std::nullopt;
  return text_of(c);
}

[[noreturn]] void malformed(const std::string& why) { throw base::ValueError("malformed listing: " + why); }

}  // namespace

ListPage parse_list_page(std::string_view body) {
  DocPtr doc = parse(body);
  if (!doc) malformed("not an XML document");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!named(root, "ListBucketResult")) malformed("no ListBucketResult");
  ListPage page;
  // One pass in document order; elements with other names are skipped, and a repeated IsTruncated
  // or token overwrites the earlier one.
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (named(c, "IsTruncated")) {
      page.truncated = text_of(c) == "true";
    } else if (named(c, "NextContinuationToken")) {
      page.next_token = text_of(c);
    } else if (named(c, "Contents")) {
      ListEntry e;
      auto key = child_text(c, "Key");
      if (!key) malformed("Contents without Key");
      e.key = std::move(*key);
      e.last_modified = child_text(c, "LastModified").value_or("");
      e.etag = child_text(c, "ETag").value_or("");
      if (auto size = child_text(c, "Size")) {
        auto n = base::try_parse_int(*size);
        // The sign is tested before the cast, since -1 would become 18446744073709551615. An
        // absent Size skips this block and leaves 0.
        if (!n || *n < 0) malformed("bad Size " + base::text_literal(*size));
        e.size = static_cast<uint64_t>(*n);
      }
      page.contents.push_back(std::move(e));
    }
  }
  return page;
}

std::optional<ErrorBody> parse_error_body(std::string_view body) {
  DocPtr doc = parse(body);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!named(root, "Error")) return std::nullopt;
  return ErrorBody{child_text(root, "Code").value_or(""), child_text(root, "Message").value_or("")};
}

std::string parse_upload_id(std::string_view body) {
  DocPtr doc = parse(body);
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  // A failed parse leaves root null, which named() rejects, so broken XML and a wrong root share
  // this error.
  if (!named(root, "InitiateMultipartUploadResult")) throw base::ValueError("malformed multipart answer: no upload");
  auto id = child_text(root, "UploadId");
  if (!id || id->empty()) throw base::ValueError("malformed multipart answer: no UploadId");
  return *id;
}

bool parse_complete_result(std::string_view body, ErrorBody& error) {
  DocPtr doc = parse(body);
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (named(root, "CompleteMultipartUploadResult")) return true;
  if (named(root, "Error")) {
    // `error` is written on this path only; success and the throw below leave it as the caller
    // passed it.
    error = ErrorBody{child_text(root, "Code").value_or(""), child_text(root, "Message").value_or("")};
    return false;
  }
  throw base::ValueError("malformed multipart answer: no CompleteMultipartUploadResult");
}

}  // namespace kz9_s3
