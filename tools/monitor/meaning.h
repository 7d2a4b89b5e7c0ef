#pragma once
// What each tag means and the alarms it raises, as the monitor asks its
// provider (ITelquinCatalogue): one catalogue and one alarm engine for every
// client, so the monitor neither reads the catalogue file nor judges limits
// itself. Meanings are cached per tag and read again when the catalogue in
// force changes. On the provider's thread, as every call to it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/TelquinCatalogue.h"
#include "packet/alarms.h"
#include "packet/catalogue.h"
#include "platform/com/ptr.h"

namespace monitor {

// A format's rendering of a tag's name and unit, kept in one cache line
// when it is short (nearly always), so a record copies it from beside the
// rest of its tag's meaning rather than from a string elsewhere.
struct alignas(64) RenderedText {
  bool done = false;
  std::uint8_t size = 0;  // of `text`, unless `longer` holds it
  char text[54];
  std::unique_ptr<std::string> longer;

  std::string_view View() const { return longer ? std::string_view(*longer) : std::string_view(text, size); }
  void Set(std::string_view rendered);
};

// One tag's meaning as the outputs write it. The scale, offset and places
// come first in `meaning`, and each format reads its own rendered text: a
// record touches two cache lines of its tag's meaning.
struct alignas(64) TagMeaning {
  // A numeric value of a tag the catalogue names always gets its scaled
  // value beside it (Scale 1 and Offset 0 by default), so a reader finds it
  // for every tag it knows.
  packet::Meaning meaning;
  // What each format writes of the name and unit, rendered once per tag by
  // the format that writes it (its slot).
  mutable std::array<RenderedText, 3> rendered;
  std::string name;  // the catalogue's, or empty
  std::string unit;
};

// The meaning the provider's fixed layout gives, field by field as its
// `present` bits say.
packet::Meaning MeaningOf(const telquin::TelquinMeaning& given);

// The shown value (raw * Scale + Offset) as text: with Places decimals when
// the catalogue gives them, else the shortest digits that read back the same.
// Nothing for a value that is no finite number.
void AppendScaled(double shown, const packet::Meaning& meaning, std::string& out);

class Meanings {
 public:
  // Asks `provider` for its catalogue, once; false (and raw tags) when it
  // has none. Null lets go of it.
  bool Use(telquin::IUnknown* provider);
  bool Available() const { return static_cast<bool>(catalogue_); }

  // Called before each packet is rendered: the cache is dropped when the
  // catalogue in force has changed. True when it changed.
  bool Refresh();
  // The tag's meaning, or null when the catalogue does not name it. Valid
  // until the next Refresh.
  const TagMeaning* Of(std::uint16_t tag);
  std::uint32_t Version() const { return version_; }

  // The alarm changes waiting at the provider, oldest first, appended.
  void TakeAlarms(std::vector<packet::AlarmChange>& changes);

 private:
  com::ComPtr<telquin::ITelquinCatalogue> catalogue_;
  std::uint32_t version_ = 0;
  // By tag: null until asked; then the meaning, or kUnnamed. Pointers
  // alone, so the table a flood over thousands of tags walks stays small.
  static const TagMeaning kUnnamed;
  std::vector<const TagMeaning*> slots_ = std::vector<const TagMeaning*>(65536);
  std::vector<std::unique_ptr<TagMeaning>> owned_;
  std::vector<std::uint16_t> asked_;  // the slots to clear on a change
};

// An alarm change as a stderr line for people, without the line break:
// "telquin-monitor: 00A1 Tank level: high alarm raised at TIME (4.51 m)".
std::string AlarmLine(const packet::AlarmChange& change, const TagMeaning* meaning);

}  // namespace monitor
