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
// not keep beside an object's bytes and content type: user metadata
// (x-amz-meta-*), tags, access grants, server-side encryption, a storage
// class, object lock, a website redirect, and the stored response headers
// Cache-Control, Content-Disposition, Content-Encoding, Content-Language
// and Expires: 501 NotImplemented naming the header. What the usual
// clients send on an ordinary put passes: s3cmd's own attributes
// (x-amz-meta-s3cmd-attrs), the private access grant (x-amz-acl: private)
// and the standard storage class (x-amz-storage-class: STANDARD), which
// ask for nothing this service does not give. An If-None-Match other than
// "*" is refused the same way (a write takes only "*" there).
std::optional<Refusal> unkept_on_put(const HeaderMap& headers);

}  // namespace kz9_s3
