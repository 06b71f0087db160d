// What a plot window needs from a windowing library, and the events it receives from it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace pym {

struct WindowEvent {
  enum class Kind : std::uint8_t { Other, Resized, Close, Key, CursorMoved, Wheel, Button, Redraw };
  enum class Button : std::uint8_t { Left, Right, Other };
  enum class Key : std::uint8_t { Tab, Left, Right, Character, Other };

  Kind kind = Kind::Other;
  double x = 0.0, y = 0.0;                   // cursor position (pixels)
  std::uint32_t width = 0, height = 0;       // resized to
  Button button = Button::Other;
  bool pressed = false;                      // button or key pressed (else released)
  bool repeat = false;                       // automatic key repeat
  Key key = Key::Other;
  std::string text;                          // the key's logical character value
  double wheel = 0.0;                        // vertical amount, positive away from the user
  bool wheel_pixels = false;                 // the amount is in pixels, not lines
};

// The frame to present: rows of 0x??RRGGBB words (top byte undefined), `stride` bytes apart.
struct FrameWords {
  const unsigned char* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0, height = 0;

  std::uint32_t word(std::uint32_t x, std::uint32_t y) const;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Opens the window of that title and inner size with its surface, and returns the inner size
  // actually given; fails with the library's Message.
  virtual std::pair<std::uint32_t, std::uint32_t> open(const std::string& title, std::uint32_t width,
                                                       std::uint32_t height) = 0;
  virtual bool is_open() const = 0;
  // Sizes the surface to the window's new inner size.
  virtual void resize_surface(std::uint32_t width, std::uint32_t height) = 0;
  // Copies the frame to the surface and shows it; nothing when the surface is not of the frame's
  // size. Failures are not reported.
  virtual void present(const FrameWords& frame) = 0;
  virtual void request_redraw() = 0;
  // Drops the surface and the window.
  virtual void close() = 0;
  // Asks the event loop to return.
  virtual void quit() = 0;
};

}  // namespace pym
