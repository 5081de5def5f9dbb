// Request signing against the examples the S3 documentation publishes for Signature Version 4,
// and the location's addressing.

#include "S3Signer.h"
#include "S3Location.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// 2013-05-24T00:00:00Z, the examples' time.
constexpr std::time_t kExampleTime = 1369353600;

struct SignerCase {
    const char* name;
    S3Query query;
    std::map<std::string, std::string> headers;
    const char* path;
    const char* signature;
};

class S3SignerTest : public ::testing::TestWithParam<SignerCase> {};

TEST_P(S3SignerTest, MatchesThePublishedSignature) {
    const SignerCase& c = GetParam();
    const S3Signer signer({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""},
                          "us-east-1");
    std::map<std::string, std::string> headers = c.headers;
    headers["host"] = "examplebucket.s3.amazonaws.com";
    signer.Sign("GET", c.path, c.query, headers, S3Signer::kEmptyPayloadHash, kExampleTime);
    EXPECT_EQ(headers["x-amz-date"], "20130524T000000Z");
    const std::string& authorization = headers["authorization"];
    EXPECT_EQ(authorization.substr(authorization.find("Signature=") + 10), c.signature)
        << authorization;
    EXPECT_NE(
        authorization.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"),
        std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, S3SignerTest,
    ::testing::Values(
        SignerCase{"GetObject",
                   {},
                   {{"range", "bytes=0-9"}},
                   "/test.txt",
                   "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        SignerCase{"GetBucketLifecycle",
                   {{"lifecycle", ""}},
                   {},
                   "/",
                   "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        SignerCase{"ListObjects",
                   {{"prefix", "J"}, {"max-keys", "2"}},
                   {},
                   "/",
                   "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LocationCase {
    const char* url;
    const char* endpoint;
    const char* key;
    const char* expectedUrl;
};

class S3LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(S3LocationTest, AddressesObjects) {
    const LocationCase& c = GetParam();
    // Without an endpoint the environment's would be taken.
    ::unsetenv("AWS_ENDPOINT_URL");
    S3Settings settings;
    settings.endpoint = c.endpoint;
    settings.accessKey = "a";
    settings.secretKey = "s";
    const S3Location location = S3Location::Parse(c.url, settings);
    EXPECT_EQ(location.Url(location.Key(c.key)), c.expectedUrl);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, S3LocationTest,
    ::testing::Values(LocationCase{"s3://b/repo/", "http://127.0.0.1:9000/", "x y/z+1",
                                   "http://127.0.0.1:9000/b/repo/x%20y/z%2B1"},
                      LocationCase{"s3://b", "http://h:1", "k", "http://h:1/b/k"},
                      LocationCase{"s3://b/p", "", "k",
                                   "https://b.s3.us-east-1.amazonaws.com/p/k"}));

} // namespace
