// The OAuth form shared by the GUI's OAuth tab and the `oauth` command: how
// a stored provider fills the form and how the form becomes the provider a
// save writes. The save, reload and discovery flows run through the GUI
// (gui_test) and the command line (admin_cli_test).
#include "oauth_form.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace oauth_form = license_server::oauth_form;
namespace oc = license_core::oauth_config;
using ::testing::ElementsAre;

TEST(OauthForm, ScopesOfTheStoredProvider) {
    oc::OidcProviderConfig p;
    p.id = "i";
    p.issuer = "https://x";
    p.client_id = "c";
    EXPECT_EQ(oauth_form::OauthGuiState::from_config({{p}}).scopes, "openid profile offline_access") << "absent scopes";
    p.scopes = std::vector<std::string>{};
    EXPECT_EQ(oauth_form::OauthGuiState::from_config({{p}}).scopes, "") << "an empty list";
}

TEST(OauthForm, BlankRequiredFieldGivesNoProvider) {
    struct Case {
        std::string id, issuer, client_id;
    };
    for (const auto& c : {Case{"  ", "https://x", "c"}, Case{"i", "", "c"}, Case{"i", "https://x", "\t\u3000"}}) {
        oauth_form::OauthGuiState form = oauth_form::OauthGuiState::defaults();
        form.id = c.id;
        form.issuer = c.issuer;
        form.client_id = c.client_id;
        EXPECT_TRUE(form.to_config().providers.empty()) << c.id << "|" << c.issuer << "|" << c.client_id;
    }
}

TEST(OauthForm, ToConfigTrimsDropsBlanksAndSplitsScopes) {
    oauth_form::OauthGuiState form;
    form.id = " p ";
    form.issuer = " https://idp.example.com/ ";
    form.client_id = "c ";
    form.client_secret = "   ";
    form.scopes = "a,b  c,";
    form.name = " Corp ";
    form.token_endpoint = " https://idp.example.com/token/ ";
    const auto config = form.to_config();
    ASSERT_EQ(config.providers.size(), 1u);
    const auto& p = config.providers[0];
    EXPECT_EQ(p.id, "p");
    EXPECT_EQ(p.issuer, "https://idp.example.com/") << "the trailing slash goes only when saving";
    EXPECT_EQ(p.client_id, "c");
    EXPECT_FALSE(p.client_secret.has_value());
    EXPECT_EQ(p.scopes, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(p.name, "Corp");
    EXPECT_EQ(p.token_endpoint, "https://idp.example.com/token/");
    EXPECT_FALSE(p.authorization_endpoint.has_value());
    EXPECT_FALSE(p.audience.has_value());
    EXPECT_FALSE(p.resource.has_value());

    form.scopes = " , ";
    EXPECT_FALSE(form.to_config().providers[0].scopes.has_value());
}

TEST(OauthForm, SplitScopesCutsAtCommasAndAnyWhiteSpace) {
    EXPECT_THAT(oauth_form::split_scopes("a,b  c,"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(oauth_form::split_scopes("openid\tprofile\nemail"), ElementsAre("openid", "profile", "email"));
    EXPECT_THAT(oauth_form::split_scopes("x\u3000y\u00A0z"), ElementsAre("x", "y", "z"));
    EXPECT_THAT(oauth_form::split_scopes("caf\u00E9,api://r/.default"), ElementsAre("caf\u00E9", "api://r/.default"));
    EXPECT_THAT(oauth_form::split_scopes(",, \t"), ::testing::IsEmpty());
    // A stray byte that is not UTF-8 neither splits nor swallows the comma after it.
    EXPECT_THAT(oauth_form::split_scopes("a\xE2,b"), ElementsAre("a\xE2", "b"));
}

}  // namespace
