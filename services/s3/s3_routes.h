// The routes the S3 services implement, and the refusal of everything
// else before it can touch the store. Each route takes an allow-list of
// query parameters: a sub-resource or parameter it does not list (acl,
// tagging, uploads, delete, versionId, ...) is answered 501 NotImplemented,
// never served as if it were absent. A copy (x-amz-copy-source) is
// refused the same way.
//
// The routes, by what the path names and the method:
//   the service  GET, HEAD  ListBuckets                      (no parameter)
//   the bucket   GET, HEAD  GetBucketLocation                location
//                           ListObjectsV2 / ListObjects      list-type prefix delimiter max-keys
//                                                            continuation-token start-after marker
//                                                            encoding-type fetch-owner
//   an object    GET, HEAD  GetObject, HeadObject            (no parameter)
//                PUT        PutObject                        (no parameter, no copy source)
//                DELETE     DeleteObject                     (no parameter)
//                POST       select                           select select-type
// Every route also takes x-id, which some SDKs add to name the operation.
// A service that lacks a route (the read-only gateway has no PUT or
// DELETE) refuses it on its own before routing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/s3/s3_wire.h"
#include "services/s3/sigv4.h"

namespace kz9_s3 {

// What a request's path names.
enum class Level { service, bucket, object };

// The refusal of a request that asks for what its route does not
// implement, or nothing when the route serves it: 405 MethodNotAllowed
// "select requires POST" for a select by another method, 501
// NotImplemented for a method that has no route at this level, a query
// parameter the route does not take (a multipart upload's named as such)
// or a copy source. `q` is the query map, `headers` keyed by lower-case
// name.
std::optional<Refusal> unimplemented(std::string_view method, Level level, const std::map<std::string, std::string>& q,
                                     const HeaderMap& headers);

// The refusal of a PutObject that asks the service to keep what it does
// not keep beside an object's bytes, content type and user metadata: tags,
// access grants, server-side encryption, a storage class, object lock, a
// website redirect, and the stored response headers Cache-Control,
// Content-Disposition, Content-Encoding, Content-Language and Expires: 501
// NotImplemented naming the header. What the usual clients send on an
// ordinary put passes: the private access grant (x-amz-acl: private) and
// the standard storage class (x-amz-storage-class: STANDARD), which ask
// for nothing this service does not give. An If-None-Match other than "*"
// is refused the same way (a write takes only "*" there).
std::optional<Refusal> unkept_on_put(const HeaderMap& headers);

// Most bytes of user metadata an object keeps: the names (after
// "x-amz-meta-") and values of its x-amz-meta-* headers, summed (S3's limit).
inline constexpr size_t MAX_USER_METADATA_BYTES = 2048;

// The user metadata of a PutObject: each x-amz-meta-NAME header as NAME
// (lower case) and its value, into `out`. Refuses 400 MetadataTooLarge
// when names and values hold more than MAX_USER_METADATA_BYTES, and 400
// InvalidArgument for a value that is not UTF-8 text.
std::optional<Refusal> read_user_metadata(const HeaderMap& headers, std::map<std::string, std::string>& out);

}  // namespace kz9_s3
