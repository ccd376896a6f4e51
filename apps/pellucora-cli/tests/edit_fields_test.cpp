// The command line's edit options, the edit records' fields and the help agree:
// every option sets a field of its edit's record, every field has an option or
// is marked JSON-only, and the help of the group names every option.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/edit_options.hpp"
#include "cli/help.hpp"
#include "pellucora/ops/edit.hpp"

namespace {

using namespace pellucora_cli;

const std::pair<std::string_view, Command> kGroups[] = {
    {"pdf", Command::Pdf},     {"video", Command::Video},       {"audio", Command::Audio},
    {"image", Command::Image}, {"metadata", Command::Metadata},
};

template <std::size_t I>
using Record = std::variant_alternative_t<I, pellucora_ops::EditParams>;

template <std::size_t... I>
std::optional<std::vector<std::string_view>> fields_of(std::string_view id, std::index_sequence<I...>) {
  std::optional<std::vector<std::string_view>> out;
  ((pellucora_ops::edit_catalog[I].id == id ? (out = pellucora_ops::detail::field_names<Record<I>>(), true) : false) ||
   ...);
  return out;
}

// The field names of the record of the edit `id`; none for an unknown id.
std::optional<std::vector<std::string_view>> record_fields(std::string_view id) {
  return fields_of(id, std::make_index_sequence<std::variant_size_v<pellucora_ops::EditParams>>{});
}

TEST(EditFields, EveryOptionSetsAFieldOfItsRecord) {
  for (const auto& [group, command] : kGroups) {
    for (const auto& row : edit_table(group)) {
      SCOPED_TRACE(std::string(group) + " " + std::string(row.word));
      const auto fields = record_fields(row.edit_id);
      ASSERT_TRUE(fields) << "no edit " << row.edit_id;
      for (const auto& o : row.options)
        EXPECT_NE(std::find(fields->begin(), fields->end(), o.key), fields->end())
            << o.option << " sets `" << o.key << "`, which " << row.edit_id << " does not have";
    }
  }
}

TEST(EditFields, EveryFieldHasAnOptionOrIsJsonOnly) {
  for (const auto& [group, command] : kGroups) {
    for (const auto& row : edit_table(group)) {
      SCOPED_TRACE(std::string(group) + " " + std::string(row.word));
      const auto fields = record_fields(row.edit_id);
      ASSERT_TRUE(fields);
      const auto json_only = json_only_fields(row.edit_id);
      for (const auto field : *fields) {
        const bool has_option = std::any_of(row.options.begin(), row.options.end(),
                                            [&](const EditWordOption& o) { return o.key == field; });
        const bool marked = std::find(json_only.begin(), json_only.end(), field) != json_only.end();
        EXPECT_TRUE(has_option != marked)
            << "`" << field << "` of " << row.edit_id
            << (marked ? " has an option and is marked JSON-only" : " has no option and is not marked JSON-only");
      }
      // A mark names a field of the record.
      for (const auto field : json_only)
        EXPECT_NE(std::find(fields->begin(), fields->end(), field), fields->end()) << field;
    }
  }
}

// An edit marked JSON-only has a row of its own in the tables (so the mark is read).
TEST(EditFields, JsonOnlyMarksNameEditsOfTheTables) {
  std::set<std::string_view> ids;
  for (const auto& [group, command] : kGroups)
    for (const auto& row : edit_table(group)) ids.insert(row.edit_id);
  for (const auto& entry : pellucora_ops::edit_catalog)
    if (!ids.contains(entry.id)) EXPECT_TRUE(json_only_fields(entry.id).empty()) << entry.id;
}

// Where `option` stands in `text` as a whole word ("--remove" is not in "--remove-all").
bool names_option(std::string_view text, std::string_view option) {
  for (auto at = text.find(option); at != std::string_view::npos; at = text.find(option, at + 1)) {
    const std::size_t end = at + option.size();
    const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-');
    const bool ends = end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-');
    if (starts && ends) return true;
  }
  return false;
}

// The lines of a group's help about `word`: its usage line ("pellucora-cli video trim ...") and
// its paragraph ("trim     Keep FROM..TO", "pdf redact  Remove ..."), each with the indented lines after it.
std::string help_about(std::string_view help, std::string_view group, std::string_view word) {
  std::string out;
  bool taking = false;
  std::size_t start = 0;
  while (start < help.size()) {
    auto end = help.find('\n', start);
    if (end == std::string_view::npos) end = help.size();
    const std::string_view line = help.substr(start, end - start);
    start = end + 1;
    auto opens = [&](std::string_view head) {
      return line.starts_with(head) && line.size() > head.size() && line[head.size()] == ' ';
    };
    if (!line.empty() && line.front() == ' ') {
      if (taking) out += std::string(line) + "\n";
      continue;
    }
    const std::string usage = "pellucora-cli " + std::string(group) + " " + std::string(word);
    taking = opens(usage) || opens(word) || opens(std::string(group) + " " + std::string(word));
    if (taking) out += std::string(line) + "\n";
  }
  return out;
}

TEST(EditFields, HelpNamesEveryOption) {
  for (const auto& [group, command] : kGroups) {
    const std::string_view help = command_help(command);
    const auto table = edit_table(group);
    for (const auto& row : table) {
      SCOPED_TRACE(std::string(group) + " " + std::string(row.word));
      std::string about = help_about(help, group, row.word);
      // A group of one edit ("metadata change") has one help about it.
      if (about.empty() && table.size() == 1) about = help;
      ASSERT_FALSE(about.empty()) << "the help of `" << group << "` says nothing about `" << row.word << "`";
      for (const auto& o : row.options)
        EXPECT_TRUE(names_option(about, o.option)) << o.option << " is not in:\n" << about;
    }
  }
}

// Each group's table names each edit of its own family once.
TEST(EditFields, TablesNameEachEditOnce) {
  std::set<std::string_view> seen;
  for (const auto& [group, command] : kGroups)
    for (const auto& row : edit_table(group)) EXPECT_TRUE(seen.insert(row.edit_id).second) << row.edit_id;
  EXPECT_EQ(edit_table("picture").data(), edit_table("image").data());
}

}  // namespace

namespace {

using namespace pellucora_cli;

// An edit whose row needs a field is refused on the command line when no
// option gives one, naming the options as the group's help writes them; one
// needed field given (not null) is enough.
TEST(EditFields, EveryNeedOfTheCatalogueIsAskedForByItsOptions) {
  std::size_t rows = 0;
  for (const auto& entry : pellucora_ops::edit_catalog) {
    if (entry.needs.empty()) continue;
    ++rows;
    SCOPED_TRACE(std::string(entry.id));
    const std::string words = edit_command_words(entry.id);
    const auto group = command_from_word(words.substr(0, words.find(' ')));
    ASSERT_TRUE(group) << words;
    const std::string_view help = command_help(group);
    const nlohmann::json bare = {{"edit", entry.id}};
    auto message = missing_main_option(bare, false);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("`" + words + "` needs `")) << *message;
    // Every option named is written in the help as the message writes it.
    for (std::size_t at = message->find('`', words.size() + 2); at != std::string::npos;) {
      const auto end = message->find('`', at + 1);
      ASSERT_NE(end, std::string::npos);
      const std::string quoted = message->substr(at + 1, end - at - 1);
      if (quoted.starts_with("--")) EXPECT_NE(help.find(quoted), std::string_view::npos) << quoted;
      at = message->find('`', end + 1);
    }
    auto from_params = missing_main_option(bare, true);
    ASSERT_TRUE(from_params);
    EXPECT_EQ(*from_params, "`" + words + "` needs " + pellucora_ops::needs_text(entry.needs) + " in these parameters");
    for (const auto need : entry.needs) {
      nlohmann::json given = bare;
      given[std::string(need)] = nlohmann::json::array({1});
      EXPECT_FALSE(missing_main_option(given, false)) << need;
      given[std::string(need)] = nullptr;
      EXPECT_TRUE(missing_main_option(given, false)) << need << " given as null";
    }
  }
  EXPECT_GE(rows, 15u);
  EXPECT_FALSE(missing_main_option({{"edit", "video_mute"}}, false)) << "mute needs nothing";
  // A needed field at its default changes nothing, and counts as not given.
  EXPECT_TRUE(missing_main_option({{"edit", "video_trim"}, {"from", 0.0}}, false));
  EXPECT_FALSE(missing_main_option({{"edit", "video_trim"}, {"from", 2.0}}, false));
  // Stereo is a choice, though `mono` is false by default.
  EXPECT_FALSE(missing_main_option({{"edit", "audio_channels"}, {"mono", false}}, false));
  EXPECT_EQ(*missing_main_option({{"edit", "pdf_pages"}, {"pages", ""}, {"same_width", false}}, false),
            "`pdf pages` needs `--pages`, `--remove`, `--rotate` or `--same-width` (see `pellucora-cli help pdf`)");
}

}  // namespace
