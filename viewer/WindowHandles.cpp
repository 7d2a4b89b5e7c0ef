/*
 * Carries out the window-handle calls on Qt widgets, keeping state in a message observer, a cache
 * of shared icons, a table of class styles and two dynamic properties on each window. An icon goes
 * from the resources through PickImage and LoadImageA to a handle, which SendMessageA records on
 * the window and ApplyIcons turns into the Qt window icon. Class styles are kept by class name and
 * reach existing windows as a window flag. The calls touch widgets and unlocked stores, so they
 * belong on the GUI thread.
 */
#include "viewer/WindowHandles.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QWidget>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

// Resources of a static library need an explicit start-up call.
static void InitOrvianResources() { Q_INIT_RESOURCE(orvian); }

namespace orvian {
namespace {

constexpr char kBigIconProperty[] = "orvian_icon_big";
constexpr char kSmallIconProperty[] = "orvian_icon_small";
constexpr std::uint32_t kDefaultClassStyle = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;

MessageObserver& Observer() {
  static MessageObserver observer;
  return observer;
}

// Shared icons live until the process ends, as the loader's shared images do;
// deliberately never destroyed (pixmaps must not outlive the application).
using IconKey = std::tuple<std::string, int, int>;
// The map holds pointers, so a handle given out earlier stays valid while further icons are added.
std::map<IconKey, std::unique_ptr<QIcon>>& SharedIcons() {
  static auto* icons = new std::map<IconKey, std::unique_ptr<QIcon>>;
  return *icons;
}

// Holds only classes whose style has been set; GetClassLongA supplies the default for the others.
std::map<std::string, std::uint32_t>& ClassStyles() {
  static std::map<std::string, std::uint32_t> styles;
  return styles;
}

// A subclass without Q_OBJECT reports its nearest base that has it, and so shares that base's
// style entry.
std::string ClassOf(HWND window) { return window->metaObject()->className(); }

// The group's image best suited to cx by cy: the exact size, else the
// smallest larger one, else the largest; 32 bits per pixel before 8.
QImage PickImage(const QString& group, int cx, int cy) {
  const QDir dir(QStringLiteral(":/") + group);
  struct Candidate {
    int size = 0, bits = 0;
    QString file;
  };
  Candidate best;
  const int want = std::max(cx, cy);
  const auto better = [want](const Candidate& a, const Candidate& b) {
    // Adding the 10000 puts sizes that are too small behind larger ones. With want 32, size 48
    // ranks 16, size 24 ranks 9976 and size 16 ranks 9984, so 48 wins, then 24.
    const auto rank = [want](int size) { return size >= want ? size - want : 10000 - size; };
    if (rank(a.size) != rank(b.size)) return rank(a.size) < rank(b.size);
    return a.bits > b.bits;
  };
  for (const QString& file : dir.entryList({QStringLiteral("*.png")}, QDir::Files)) {
    // Files are named <size>-<bits per pixel>.png.
    const QStringList parts = file.chopped(4).split(QLatin1Char('-'));
    if (parts.size() != 2) continue;
    Candidate c{parts[0].toInt(), parts[1].toInt(), dir.filePath(file)};
    // toInt gives 0 for text that is not a number, so such names drop out here.
    if (c.size <= 0) continue;
    if (best.file.isEmpty() || better(c, best)) best = c;
  }
  if (best.file.isEmpty()) return {};
  QImage image(best.file);
  // An exact match keeps the format it was read in. Another size is stretched to cx by cy without
  // keeping its proportions.
  if (!image.isNull() && image.size() != QSize(cx, cy)) {
    image = image.convertToFormat(QImage::Format_ARGB32)
                .scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

// Rebuilds the window icon from both recorded handles, so setting one size keeps the other. Each
// recorded icon must therefore still exist whenever either is set.
void ApplyIcons(HWND window) {
  QIcon combined;
  for (const char* property : {kBigIconProperty, kSmallIconProperty}) {
    const auto icon = reinterpret_cast<HICON>(window->property(property).value<quintptr>());
    if (!icon) continue;
    for (const QSize& size : icon->availableSizes()) combined.addPixmap(icon->pixmap(size));
  }
  window->setWindowIcon(combined);
}

}  // namespace

HINSTANCE ProgramInstance() {
  // Only the address matters: it is unique in the process and serves as the module handle that
  // LoadImageA compares.
  static const char program = 0;
  return &program;
}

HWND GetWindow(HWND window, UINT command) {
  if (!window || command != GW_OWNER || !window->isWindow()) return nullptr;
  QWidget* parent = window->parentWidget();
  return parent ? parent->window() : nullptr;
}

int GetSystemMetrics(int index) {
  const QStyle* style = QApplication::style();
  switch (index) {
    case SM_CXICON:
    case SM_CYICON:
      return style ? style->pixelMetric(QStyle::PM_LargeIconSize) : 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return style ? style->pixelMetric(QStyle::PM_SmallIconSize) : 16;
    default:
      return 0;
  }
}

HICON LoadImageA(HINSTANCE instance, const char* name, UINT type, int cx, int cy, UINT flags) {
  static std::once_flag resources;
  // Registers the resources before the first lookup, once even if several calls arrive together.
  std::call_once(resources, InitOrvianResources);
  if (instance != ProgramInstance() || !name || type != IMAGE_ICON || cx <= 0 || cy <= 0) {
    return nullptr;
  }
  const IconKey key{name, cx, cy};
  if (flags & LR_SHARED) {
    if (auto it = SharedIcons().find(key); it != SharedIcons().end()) return it->second.get();
  }
  const QImage image = PickImage(QString::fromLatin1(name), cx, cy);
  // A failed load is not cached, so a later call searches the resources again.
  if (image.isNull()) return nullptr;
  auto icon = std::make_unique<QIcon>(QPixmap::fromImage(image));
  if (!(flags & LR_SHARED)) return icon.release();
  return (SharedIcons()[key] = std::move(icon)).get();
}

void DestroyIcon(HICON icon) {
  // Compares addresses only, so a null handle matches no entry and reaches delete, which ignores
  // it.
  for (const auto& [key, shared] : SharedIcons()) {
    if (shared.get() == icon) return;  // shared icons are never destroyed
  }
  delete icon;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The observer runs before the window is checked or changed, so it also sees messages to a null
  // window and can still read the previous icon.
  if (const MessageObserver& observer = Observer()) observer({window, message, wparam, lparam});
  if (!window || message != WM_SETICON) return 0;
  // Any wparam other than ICON_BIG counts as the small icon, as in WindowIconHandle.
  const char* property = wparam == ICON_BIG ? kBigIconProperty : kSmallIconProperty;
  const auto previous = window->property(property).value<quintptr>();
  window->setProperty(property, QVariant::fromValue(static_cast<quintptr>(lparam)));
  ApplyIcons(window);
  return static_cast<LRESULT>(previous);
}

HICON WindowIconHandle(HWND window, WPARAM which) {
  if (!window) return nullptr;
  const char* property = which == ICON_BIG ? kBigIconProperty : kSmallIconProperty;
  return reinterpret_cast<HICON>(window->property(property).value<quintptr>());
}

std::uint32_t GetClassLongA(HWND window, int index) {
  if (!window || index != GCL_STYLE) return 0;
  const auto it = ClassStyles().find(ClassOf(window));
  return it == ClassStyles().end() ? kDefaultClassStyle : it->second;
}

std::uint32_t SetClassLongA(HWND window, int index, std::int32_t value) {
  if (!window || index != GCL_STYLE) return 0;
  // Must be read before the table is written, or the new style would be returned as the previous
  // one.
  const std::uint32_t previous = GetClassLongA(window, index);
  const auto style = static_cast<std::uint32_t>(value);
  const std::string name = ClassOf(window);
  ClassStyles()[name] = style;
  const bool shadow = style & CS_DROPSHADOW;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (ClassOf(top) != name) continue;
    // The flag means "no shadow", so a window already agrees when flag and shadow differ. With the
    // flag set and a shadow wanted, both are true and the window is changed.
    if (top->windowFlags().testFlag(Qt::NoDropShadowWindowHint) != shadow) continue;
    // Changing window flags hides a shown window; show it again as it was.
    const bool visible = top->isVisible();
    top->setWindowFlag(Qt::NoDropShadowWindowHint, !shadow);
    if (visible) top->show();
  }
  return previous;
}

bool ClassHasDropShadow(HWND window) { return GetClassLongA(window, GCL_STYLE) & CS_DROPSHADOW; }

MessageObserver SetMessageObserver(MessageObserver observer) {
  MessageObserver previous = std::move(Observer());
  Observer() = std::move(observer);
  return previous;
}

}  // namespace orvian
