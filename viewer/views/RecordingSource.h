#pragma once
// A recording opened in the views: its header, its index, and the samples of
// every tag with a number in a ring of its own, read in one pass of the file
// and never played in real time. The plot scrubs through it with the same
// zoom and pan as through live history.
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "driver/replay/index.h"
#include "driver/replay/recording.h"
#include "packet/record.h"
#include "viewer/views/SampleRing.h"

namespace orvian::views {

class RecordingSource {
 public:
  // What a recording holds of one tag.
  struct Tag {
    qint32 tag = 0;
    std::unique_ptr<SampleRing> ring;  // null for a tag without numbers (string, binary, none)
    packet::Value last;                // its last value
    std::uint64_t packets = 0;
  };

  // Reads `path`. False with error() set when it is not a readable
  // recording; a damaged or truncated end keeps what came before it, and
  // note() says where it ended.
  bool open(const QString& path);

  const QString& path() const { return path_; }
  const QString& error() const { return error_; }
  const QString& note() const { return note_; }
  const zebreplay::Header& header() const { return header_; }
  const zebreplay::Index& index() const { return index_; }
  // The first and the last packet's time, seconds since the epoch, by the
  // recording station's clock.
  double firstTime() const;
  double lastTime() const;
  // The tags in order of their first packet.
  const std::vector<Tag>& tags() const { return tags_; }
  const Tag* find(qint32 tag) const;

  // "Recording of <file> recorded <local date and time>".
  static QString Description(const QString& path, const zebreplay::Header& header, const QString& what);
  // A recording's start by its header, as the window tells it: local date, time and zone.
  static QString StartText(const zebreplay::Header& header);
  // Seconds since the epoch of a record's time.
  static double Seconds(const zebreplay::Header& header, std::uint64_t time_us);

 private:
  QString path_, error_, note_;
  zebreplay::Header header_;
  zebreplay::Index index_;
  std::vector<Tag> tags_;
  std::vector<int> slot_ = std::vector<int>(65536, -1);  // a tag's place in tags_
};

}  // namespace orvian::views
