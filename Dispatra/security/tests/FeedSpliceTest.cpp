// Finding an envelope's record list with the tokenizer, and merging the
// lists of several envelopes: byte for byte the plain splice for ordinary
// messages, and unharmed by brackets inside texts.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "FeedSplice.h"
#include "Support_Core/JsonWriter.h"

namespace Dispatra {
namespace {

// The merge as plain text surgery: the first message without its closing,
// then "," and what lies between each later message's first "[" and its
// closing. Right only for messages with no bracket in any text.
std::string text_surgery(const std::vector<std::string>& msgs, const std::string& closing) {
  std::string out = msgs[0].substr(0, msgs[0].size() - closing.size());
  for (std::size_t i = 1; i < msgs.size(); ++i) {
    const std::size_t open = msgs[i].find('[');
    out += "," + msgs[i].substr(open + 1, msgs[i].size() - closing.size() - open - 1);
  }
  return out + closing;
}

std::string plain(const std::string& device, const std::string& feed) {
  return R"({"apikey":null,"feedid":null,"identifier":{"device_id":")" + device +
         R"("},"channel_definition_id":"Vb3n","feed":)" + feed + "}";
}
std::string network(const std::string& device, const std::string& feed) {
  return R"({"deviceId":")" + device + R"(","data":{"apikey":null,"feedid":null,"identifier":{"device_id":")" +
         device + R"("},"channel_definition_id":"Vb3n","feed":)" + feed + "}}";
}

std::string merge(const std::vector<std::string>& msgs) {
  std::vector<std::string_view> texts(msgs.begin(), msgs.end());
  std::vector<FeedSpan> spans;
  for (const std::string& m : msgs) {
    auto s = locate_feed(m);
    EXPECT_TRUE(s) << m;
    spans.push_back(s ? s.value() : FeedSpan{});
  }
  return merge_feeds(texts, spans);
}

TEST(FeedSpliceTest, ListsOfBothEnvelopesMergeInOrderAsTheTextSpliceDoes) {
  const std::string a = R"({"sensor_id":"a","v":1})", b = R"({"sensor_id":"b","v":[1,2]})",
                    c = R"({"sensor_id":"c","v":{"x":null}})";
  for (bool dyn : {false, true}) {
    auto env = [&](const std::string& f) { return dyn ? network("dev", f) : plain("dev", f); };
    const std::vector<std::string> msgs = {env("[" + a + "," + b + "]"), env("[" + c + "]")};
    const std::string merged = merge(msgs);
    EXPECT_EQ(merged, text_surgery(msgs, dyn ? "]}}" : "]}"));
    EXPECT_EQ(merged, env("[" + a + "," + b + "," + c + "]"));
    // One message alone comes out as it went in.
    EXPECT_EQ(merge({msgs[0]}), msgs[0]);
  }
}

TEST(FeedSpliceTest, BracketsInsideTextsNeitherCutTheMergeNorAddRecords) {
  // A remote device's id ends the envelope early for a text search; an
  // alert text opens a list before the feed.
  const std::string hostile_id = R"(x]}},{\"deviceId\":\"evil\",\"feed\":[{\"injected\":1}]})";
  const std::string a = R"({"text_value":"a [1] ]} ]}}"})", b = R"({"text_value":"b \"[\" \\"})",
                    c = R"({"text_value":"c"})";
  const std::vector<std::string> msgs = {network(hostile_id, "[" + a + "]"),
                                         R"({"note":"[not the feed]",)" + plain("d2", "[" + b + "," + c + "]").substr(1)};
  const std::string merged = merge(msgs);
  const auto doc = nlohmann::json::parse(merged);
  EXPECT_EQ(doc["deviceId"], nlohmann::json::parse("\"" + hostile_id + "\""));
  ASSERT_EQ(doc["data"]["feed"].size(), 3u);
  EXPECT_EQ(doc["data"]["feed"][0], nlohmann::json::parse(a));
  EXPECT_EQ(doc["data"]["feed"][1], nlohmann::json::parse(b));
  EXPECT_EQ(doc["data"]["feed"][2], nlohmann::json::parse(c));
}

TEST(FeedSpliceTest, WhatIsNotAnEnvelopeWithAListIsRefused) {
  for (const std::string& bad : {
           std::string(""), std::string("not json"), std::string("[1,2]"), std::string(R"({"feed":[1,)"),
           std::string(R"({"apikey":null})"), std::string(R"({"feed":"text"})"), std::string(R"({"feed":[1]} x)"),
           std::string(600, '[') + std::string(600, ']'),
       }) {
    EXPECT_FALSE(locate_feed(bad)) << bad.substr(0, 40);
  }
  auto empty = locate_feed(R"({"feed":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty.value().is_list);
  // The last of two feeds counts, as a reader takes it; escapes in names too.
  auto twice = locate_feed(R"({"feed":[1],"fe\u0065d":[ 2 , "3" ]})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice.value().elements.size(), 2u);
  EXPECT_EQ(twice.value().elements[0], "2");
  EXPECT_EQ(twice.value().elements[1], "\"3\"");
  // Envelopes without a list give nothing to the merge and no base for it.
  EXPECT_EQ(merge({plain("d", "null")}), "");
  EXPECT_EQ(merge({plain("d", "null"), plain("e", "[1]"), plain("f", "[]")}), plain("e", "[1]"));
}


// A value of random shape whose texts are made of the bytes that trouble a
// bracket search: brackets, braces, quotes, backslashes, commas, blanks.
nlohmann::json random_value(std::mt19937& rng, int depth) {
  const int kind = static_cast<int>(rng() % (depth > 3 ? 4u : 6u));
  auto text = [&] {
    static const std::string bytes = "[]{}\",: \\ab\n\x01<>&";
    std::string t;
    for (unsigned n = rng() % 12; n > 0; --n) t += bytes[rng() % bytes.size()];
    return t;
  };
  switch (kind) {
    case 0: return text();
    case 1: return static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 8.0;
    case 2: return nullptr;
    case 3: return (rng() & 1) != 0;
    case 4: {
      nlohmann::json a = nlohmann::json::array();
      for (unsigned n = rng() % 4; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      for (unsigned n = rng() % 4; n > 0; --n) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(FeedSpliceTest, TheElementsFoundAreThoseAJsonReaderSeesInEveryLayout) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 400; ++round) {
    nlohmann::json feed = nlohmann::json::array();
    for (unsigned n = 1 + rng() % 4; n > 0; --n) feed.push_back(random_value(rng, 0));
    nlohmann::json env = {{"apikey", random_value(rng, 2)}, {"identifier", {{"device_id", random_value(rng, 3)}}},
                          {"feed", feed}, {"zz_after", random_value(rng, 1)}};
    if (round % 2 == 1) env = {{"deviceId", random_value(rng, 3)}, {"data", env}};
    for (int indent : {0, 4}) {
      auto text = Support::write_json(env, Support::WriteOptions{.indent = indent});
      ASSERT_TRUE(text);
      auto span = locate_feed(text.value());
      ASSERT_TRUE(span) << text.value();
      ASSERT_EQ(span.value().elements.size(), feed.size()) << text.value();
      for (std::size_t i = 0; i < feed.size(); ++i) {
        EXPECT_EQ(nlohmann::json::parse(span.value().elements[i]), feed[i]) << text.value();
      }
      // Merged with itself: the same envelope, the list twice over.
      const std::string merged = merge_feeds({text.value(), text.value()}, {span.value(), span.value()});
      nlohmann::json want = env;
      auto& list = round % 2 == 1 ? want["data"]["feed"] : want["feed"];
      for (const auto& e : feed) list.push_back(e);
      EXPECT_EQ(nlohmann::json::parse(merged), want) << merged;
    }
  }
}

}  // namespace
}  // namespace Dispatra
