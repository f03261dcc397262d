#pragma once
// Where the record list of one encoded envelope lies, found with a JSON
// tokenizer rather than by searching for brackets: a "[" or "]}" inside a
// text (a remote device's id, an alert text) is part of that text and
// never taken for the list's edge. The elements are given as the raw bytes
// they are written with, so splicing them into another envelope changes
// none of them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Dispatra {

struct FeedSpan {
  // false: the feed is null (no records); open and close are then 0.
  bool is_list = false;
  std::size_t open = 0;   // offset of the list's "["
  std::size_t close = 0;  // offset of its "]"
  std::vector<std::string_view> elements;  // views into the text given
};

// The `feed` member of the top-level object (MQTTMsg), else of its `data`
// object (DynamicMQTTMsg); of members of the same name the last counts, as
// a JSON reader takes it. Errors: the text is not one well-formed JSON
// object within the shared nesting bound, it has no feed, or the feed is
// neither a list nor null.
Support::Result<FeedSpan> locate_feed(std::string_view envelope);

// One envelope that holds the records of several: the first text that has a
// list gives the envelope, and its list receives the elements of every
// text, in order, joined by ",". For compact texts this is the first text
// without its closing "]}" (or "]}}"), then "," and the elements of each
// later one, then the closing. Empty when no text has a record list.
// Every text must have passed locate_feed; `spans` are their results.
std::string merge_feeds(const std::vector<std::string_view>& texts, const std::vector<FeedSpan>& spans);

}  // namespace Dispatra
