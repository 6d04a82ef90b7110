// The text rules of channel routing: the subscription's words, mentions, context windows and the
// routed prompt.

#include "channels/triggers.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::channels {
namespace {

using records::ChannelMessage;
using records::ChannelSubscription;

// Runs the vocabulary arrays themselves through the normalisers, so a word added to either one is
// covered without a change here.
TEST(SubscriptionWords, EveryWordNormalisesToItselfAndOthersAreRefused) {
  for (std::string_view word : kTriggers) EXPECT_EQ(normalize_trigger(word), word);
  for (std::string_view word : kReplyModes) EXPECT_EQ(normalize_reply_mode(word), word);
  EXPECT_EQ(normalize_trigger(" "), "mention");
  EXPECT_EQ(normalize_trigger("\tMANUAL "), "manual");
  EXPECT_EQ(normalize_reply_mode(""), "tool");
  // ADD_FAILURE records a failure without throwing, so a missing refusal is reported and not
  // mistaken for one. The expected text ends in "sometimes", which pins that the message quotes
  // the trimmed, lower-cased word and not the raw input.
  try {
    normalize_trigger(" Sometimes ");
    ADD_FAILURE() << "no refusal";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(),
              "channel subscription trigger must be mention, manual, all, routed, or disabled; got "
              "sometimes");
  }
  try {
    normalize_reply_mode("Loud");
    ADD_FAILURE() << "no refusal";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "channel subscription replyMode must be tool or none; got loud");
  }
}

// Each row is judged on its own text and handle, with rejected neighbours tried on both sides of
// the mention.
TEST(ContainsMention, AHandleCountsOnlyWhereItStandsAlone) {
  struct Row {
    std::string text;
    std::string handle;
    bool expected;
  };
  // The full stop is an identifier character, so "@scout." at the end of a sentence does not count
  // while "@scout!" does. The rows with "ж" and "é" put a multi-byte letter after and before the
  // mention, which a check of single ASCII bytes would get wrong.
  const Row rows[] = {
      {"@scout", "scout", true},
      {"hi @scout", "scout", true},
      {"(@scout)", "scout", true},
      {"hey,@scout, look", "scout", true},
      {"[@scout]", "scout", true},
      {"@scout!", "scout", true},
      {"@scout\nnext line", "scout", true},
      {"@scout.", "scout", false},
      {"@scout-2", "scout", false},
      {"@scout:", "scout", false},
      {"@scout_x", "scout", false},
      {"@scouts", "scout", false},
      {"@scout7", "scout", false},
      {"@scoutж", "scout", false},
      {"a@scout", "scout", false},
      {"1@scout", "scout", false},
      {"é@scout", "scout", false},
      {"@@scout", "scout", false},
      {"@Scout", "scout", false},
      {"scout", "scout", false},
      {"mail scout@example.org", "scout", false},
      // A rejected occurrence lets a later one count.
      {"@scout-2 and @scout", "scout", true},
      {"x@scout @scout", "scout", true},
      {"@scout-2 and @scout-3", "scout", false},
      // The at sign is no identifier character after the handle.
      {"@scout@scout", "scout", true},
      // The handle is trimmed; a blank one never matches.
      {"@scout", "  scout ", true},
      {"@ ", " ", false},
      {"@", "", false},
      // Handles may hold the name characters themselves.
      {"ping @ops.bot-1 now", "ops.bot-1", true},
      {"ping @ops.bot-12 now", "ops.bot-1", false},
  };
  for (const Row& row : rows) {
    // Adds the row's text and handle to a failure, since the expectation line is the same for the
    // whole table.
    SCOPED_TRACE(row.text + " / " + row.handle);
    EXPECT_EQ(contains_mention(row.text, row.handle), row.expected);
  }
}

TEST(ContextWindow, DefaultsToTwentyAndCapsAtFifty) {
  struct Row {
    std::optional<std::uint32_t> max_messages;  // nullopt: no policy
    std::size_t expected;
  };
  // The nullopt and 0 rows reach 20 through different halves of the condition: no policy at all,
  // and a policy whose maximum is 0. The rows 50 and 51 sit on either side of the cap.
  for (const Row row : {Row{std::nullopt, 20}, Row{0, 20}, Row{7, 7}, Row{50, 50}, Row{51, 50},
                        Row{200, 50}, Row{1, 1}}) {
    ChannelSubscription subscription;
    // Calling mutable_context_policy() creates the policy, so the nullopt row must not reach it or
    // has_context_policy() would turn true.
    if (row.max_messages) {
      // An arbitrary mode, because the window must not depend on it.
      subscription.mutable_context_policy()->set_mode("ignored");
      subscription.mutable_context_policy()->set_max_messages(*row.max_messages);
    }
    // The value is unsigned, so a failure in the row without a policy prints 4294967295 in place
    // of -1.
    EXPECT_EQ(context_window(subscription), row.expected) << row.max_messages.value_or(-1);
  }
}

// Builds a message in the fixed namespace "ops" and channel "alerts"; the arguments are the parts
// that the prompt lines show or compare.
ChannelMessage entry(std::string id, std::string kind, std::string author, std::string content) {
  ChannelMessage message;
  message.set_id(std::move(id));
  message.set_ns("ops");
  message.set_channel("alerts");
  message.set_author_kind(std::move(kind));
  message.set_author(std::move(author));
  message.set_content(std::move(content));
  return message;
}

// Compares whole prompts, so a change in wording, spacing or line breaks fails here and needs the
// expected pieces below updated with it.
TEST(FormatChannelPrompt, GoldenPrompts) {
  const std::string head = "You are subscribed to Kovra channel 'alerts' as agent 'scout'. ";
  const std::string private_text =
      "Normal assistant text stays private in your session and will not be posted to the "
      "channel.";
  const std::string tool_text =
      private_text +
      " If a public channel reply is needed, call channel_publish with the response content. If "
      "no public reply is needed, call channel_skip_reply.";
  const std::string none_text =
      private_text +
      " This subscription is configured with replyMode none, so no public channel reply is "
      "expected.";
  // Ends without a newline because the prompt stops right after the content when no history is
  // left; the history section brings its own two leading newlines.
  const std::string trigger =
      "\n\nTriggering channel message id: m-3\nTriggering author: user:ada\nTriggering "
      "content:\n@scout disk is full";

  // The triggering message is also the last history entry, as the prompt must drop it from the
  // context by its id.
  const ChannelMessage message = entry("m-3", "user", "ada", "@scout disk is full");
  const std::vector<ChannelMessage> history = {entry("m-1", "user", "bob", "first"),
                                               entry("m-2", "agent", "scout", "second"), message};
  struct Row {
    const char* what;
    std::string reply_mode;
    std::vector<ChannelMessage> context;
    std::size_t window;
    std::string expected;
  };
  // With three entries, window 2 starts at index 1 and covers m-2 and m-3; m-3 is the trigger, so
  // one line remains. Window 1 covers just m-3, so the heading goes too. Window 50 over one entry
  // is cut to 1, and empty author fields still leave their colons, giving "- :: anonymous".
  const Row rows[] = {
      {"tool mode with history", "tool", history, 20,
       head + tool_text + trigger +
           "\n\nRecent public channel context:\n- user:bob: first\n- agent:scout: second\n"},
      {"empty reply mode", "", history, 20,
       head + tool_text + trigger +
           "\n\nRecent public channel context:\n- user:bob: first\n- agent:scout: second\n"},
      {"reply mode none, the trigger alone", "none", {message}, 20, head + none_text + trigger},
      {"reply mode None is not none", "None", {}, 20, head + tool_text + trigger},
      {"a window takes the newest entries", "tool", history, 2,
       head + tool_text + trigger + "\n\nRecent public channel context:\n- agent:scout: second\n"},
      {"a window of one holds only the trigger", "tool", history, 1, head + tool_text + trigger},
      {"a window of zero", "tool", history, 0, head + tool_text + trigger},
      {"a window past the list",
       "none",
       {entry("m-0", "", "", "anonymous")},
       50,
       head + none_text + trigger + "\n\nRecent public channel context:\n- :: anonymous\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChannelSubscription subscription;
    // The name appears in no expected prompt; the text identifies the subscription by its agent.
    subscription.set_name("watch");
    subscription.set_agent("scout");
    subscription.set_reply_mode(row.reply_mode);
    EXPECT_EQ(format_channel_prompt(message, subscription, row.context, row.window), row.expected);
  }
}

}  // namespace
}  // namespace kovra::channels
