// A recording read into rings, once, for the plot to scrub through.
#include "viewer/views/RecordingSource.h"

#include <QDateTime>
#include <QFileInfo>
#include <cmath>

#include "packet/layout.h"

namespace orvian::views {

double RecordingSource::Seconds(const zebreplay::Header& header, std::uint64_t time_us) {
  return double(zebreplay::RecordTimeNs(header, time_us)) / 1e9;
}

double RecordingSource::firstTime() const { return Seconds(header_, index_.FirstTime()); }
double RecordingSource::lastTime() const { return Seconds(header_, index_.LastTime()); }

const RecordingSource::Tag* RecordingSource::find(qint32 tag) const {
  // The mask keeps the index inside the 65536 slots for any tag passed in, negative ones included;
  // -1 in a slot means the recording has no packet of that tag.
  const int at = slot_[std::size_t(tag & 0xFFFF)];
  return at < 0 ? nullptr : &tags_[std::size_t(at)];
}

QString RecordingSource::StartText(const zebreplay::Header& header) {
  return QDateTime::fromMSecsSinceEpoch(header.start_us / 1000).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
}

QString RecordingSource::Description(const QString& path, const zebreplay::Header& header, const QString& what) {
  return QStringLiteral("%1 of %2 recorded %3").arg(what, QFileInfo(path).fileName(), StartText(header));
}

bool RecordingSource::open(const QString& path) {
  path_ = path;
  zebreplay::Reader reader = zebreplay::Reader::Open(path.toStdString());
  if (reader.State() != zebreplay::Reader::Status::kOk) {
    error_ = QString::fromStdString(reader.Error());
    return false;
  }
  header_ = reader.Head();
  // Every ring may need to hold every packet; memory grows only with use.
  const qint64 fileSize = QFileInfo(path).size();
  // Each ring's capacity allows 16 bytes of file per packet, so a file of 1,600,000 bytes gives
  // 100,000 samples. The floor of 2 covers tiny files.
  const auto most = std::size_t(std::max<qint64>(fileSize / 16, 2));
  // After the first few thousand packets each tag's share of the file is
  // known well enough to take its room at once.
  constexpr std::uint64_t kEstimateAfter = 4096;
  std::uint64_t seen = 0;
  // The callback runs for each record while the index is built, so samples and index come from the
  // same pass.
  const zebreplay::Reader::Status end = zebreplay::BuildIndex(reader, index_, [&](const zebreplay::Record& r) {
    const packet::PacketBytes bytes{r.bytes.data(), 0, r.bytes.size()};
    const packet::PacketFields fields = packet::DecodePacketFields(bytes);
    if (fields.kind != packet::kDataProviderPacket) return;
    int& at = slot_[fields.tag];
    if (at < 0) {
      // Tags are referred to by position because push_back may move the elements of tags_; slot_
      // itself does not grow, so the reference `at` stays good.
      at = int(tags_.size());
      tags_.push_back({qint32(fields.tag), nullptr, {}, 0});
    }
    Tag& tag = tags_[std::size_t(at)];
    const long length = long(r.bytes.size());
    const auto size = std::size_t(packet::ReceivedValueSize(length));
    const std::size_t from = std::size_t(packet::received::kValue);
    // A value that would run past the end of the record is decoded from an empty view instead of
    // reading beyond the bytes.
    const std::string_view raw = from + size <= r.bytes.size()
                                     ? std::string_view(reinterpret_cast<const char*>(r.bytes.data()) + from, size)
                                     : std::string_view();
    tag.last = packet::DecodeValue(fields.data_type, raw);
    ++tag.packets;
    const double number = packet::NumberOf(tag.last);
    // A NaN would read as a gap in the ring, so only finite numbers go in. The tag's last value
    // and packet count are already updated by then, and a tag that never gets here keeps a null
    // ring.
    if (!std::isfinite(number)) return;
    if (!tag.ring) tag.ring = std::make_unique<SampleRing>(most);
    tag.ring->append(Seconds(header_, r.time_us), number);
    if (++seen == kEstimateAfter) {
      // `seen` cancels out, so a tag's estimate is its packets so far times file size over bytes
      // read. With 100,000 of 1,000,000 bytes read and 500 packets of a tag, that is 5000, plus 5
      // percent and 16 spare: about 5266.
      const double perPacket = double(reader.Offset()) / double(seen);
      const double packets = double(fileSize) / perPacket;
      for (Tag& t : tags_) {
        if (t.ring) t.ring->reserve(std::size_t(packets * double(t.packets) / double(seen) * 1.05) + 16);
      }
    }
  });
  if (end != zebreplay::Reader::Status::kEnd) note_ = QString::fromStdString(reader.Error());
  // Damage fails the open only when no packet was indexed before it; otherwise the packets read
  // are kept and note_ carries the reader's message.
  if (index_.Packets() == 0 && end == zebreplay::Reader::Status::kBad) {
    error_ = note_;
    return false;
  }
  return true;
}

}  // namespace orvian::views
