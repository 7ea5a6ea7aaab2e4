/*
 * Checks that the basic credentials object hands out values a caller can change without altering
 * the object, that its destructor leaves neither text in its storage, and that the OAuth object
 * built on a null gateway yields an empty token.
 */
#include "RedfishLib/klyv_redfish_auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>

namespace {

TEST(BasicAuthMethodTest, HandsOutCopies) {
    KlyvImplRedfishBasicAuthMethod auth("operator", "s3cret!");
    std::string user = auth.GetUserName();
    user[0] = 'X';
    EXPECT_EQ(auth.GetUserName(), "operator");
    EXPECT_EQ(auth.GetPassword(), "s3cret!");
}

// std::search returns the end pointer when nothing matches. An empty text matches at once, so pass
// a non-empty one.
bool Holds(const unsigned char* bytes, size_t size, const std::string& text) {
    return std::search(bytes, bytes + size, text.begin(), text.end()) != bytes + size;
}

TEST(BasicAuthMethodTest, DestructionWipesTheCredentials) {
    // Short texts live inside the object, so its storage shows whether they were overwritten.
    const std::string user = "opr-7f3a";
    const std::string password = "pw-91c2e";
    alignas(KlyvImplRedfishBasicAuthMethod) unsigned char storage[sizeof(KlyvImplRedfishBasicAuthMethod)];
    auto* auth = new (storage) KlyvImplRedfishBasicAuthMethod(user, password);
    // Without this check, a password stored elsewhere would let the last two expectations pass
    // without proving any wipe.
    ASSERT_TRUE(Holds(storage, sizeof storage, password)) << "the password is not kept inside the object";
    auth->~KlyvImplRedfishBasicAuthMethod();
    EXPECT_FALSE(Holds(storage, sizeof storage, user));
    EXPECT_FALSE(Holds(storage, sizeof storage, password));
}

TEST(OAuthMethodTest, WithoutAGatewayTheTokenIsEmpty) {
    KlyvImplRedfishOAuthMethod auth(nullptr);
    EXPECT_EQ(auth.GetToken(), "");
}

}  // namespace
