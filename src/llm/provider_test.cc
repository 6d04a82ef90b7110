#include "llm/provider.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::llm {
namespace {

struct ProfileRow {
  std::string name;
  std::string model;  // empty: the profile has no model
};

manifests::ModelPolicy policy_of(const std::vector<ProfileRow>& rows) {
  manifests::ModelPolicy policy;
  for (const ProfileRow& row : rows) {
    manifests::ModelProfile* profile = policy.add_profiles();
    profile->set_name(row.name);
    if (!row.model.empty()) profile->mutable_model()->set_name(row.model);
  }
  return policy;
}

TEST(ResolveModelProfileTest, ChoosesTheDefaultProfileElseTheFirstWithAModel) {
  struct Case {
    std::vector<ProfileRow> profiles;
    std::string expected;  // empty: no model
  };
  const Case cases[] = {
      {{}, ""},
      {{{"default", "d"}, {"other", "o"}}, "d"},
      {{{"other", "o"}, {"default", "d"}}, "d"},
      // The "default" profile decides even without a model; "Default" is another name.
      {{{"Default", "x"}, {"default", ""}}, ""},
      {{{"a", ""}, {"b", "X"}, {"c", "Y"}}, "X"},
      {{{"a", ""}, {"b", ""}}, ""},
  };
  for (const Case& c : cases) {
    const manifests::ModelPolicy policy = policy_of(c.profiles);
    const manifests::Model* model = resolve_model_profile(&policy);
    EXPECT_EQ(model == nullptr ? "" : model->name(), c.expected) << c.profiles.size();
  }
  EXPECT_EQ(resolve_model_profile(nullptr), nullptr);
}

}  // namespace
}  // namespace kovra::llm
