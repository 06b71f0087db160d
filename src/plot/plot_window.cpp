/*
 * Keeps a pixel buffer and turns window events into changes of the camera, the component or the
 * frame. on_window_event hands an event to its handler, which updates state and asks the backend
 * for a redraw; the painting happens when the Redraw event comes back and redraw presents the
 * buffer. The backend is null until open_window, so the methods test it and also work without a
 * window. Cursor positions and button boxes share the buffer's pixel coordinates.
 */
#include "plot/plot_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/error.hpp"
#include "plot/axes_gizmo.hpp"
#include "plot/controls.hpp"

namespace pym {

std::uint32_t FrameWords::word(std::uint32_t x, std::uint32_t y) const {
  std::uint32_t v;
  // Copying the bytes avoids reading them through a pointer of another type; the mask then drops
  // the top byte.
  std::memcpy(&v, data + y * stride + std::size_t{x} * 4, 4);
  return v & 0xffffffu;
}

std::optional<std::uint64_t> slider_frame_at(double x, double y, std::uint32_t width, std::uint32_t height,
                                             std::uint64_t n) {
  if (n == 0) return std::nullopt;
  const std::int64_t w = width, h = height;
  // At least 1, since it divides below and a narrow window would make it zero or negative.
  const std::int64_t t = w - 120 >= 2 ? w - 120 : 1;
  // The strip reaches 7 pixels past both track ends, the thumb's radius, so the thumb can be
  // caught at its edge. The negated test also turns away NaN.
  if (!(x >= 53 && y >= static_cast<double>(h - 40) && y <= static_cast<double>(h - 8) &&
        x <= static_cast<double>(t + 67)))
    return std::nullopt;
  if (n == 1) return 0;
  // Undoes frame_slider_thumb: at width 800, x = 400 gives 340 / 680 = 0.5, which is index 5 of
  // 11. The clamp maps the 7 extra pixels to the end frames.
  const double s = std::clamp((x - 60.0) / static_cast<double>(t), 0.0, 1.0);
  const double i = std::round(static_cast<double>(n - 1) * s);
  return i > 0 ? static_cast<std::uint64_t>(i) : 0;
}

namespace {

constexpr Rgb kWhite{255, 255, 255};

std::unique_ptr<RasterCanvas> white_buffer(std::uint32_t width, std::uint32_t height) {
  auto c = std::make_unique<RasterCanvas>(static_cast<int>(width), static_cast<int>(height));
  c->fill_rect(c->whole(), kWhite);
  return c;
}

// A drawing step whose failure leaves what it drew and lets the next steps run.
template <class F>
void discarding_errors(F&& step) {
  try {
    step();
  } catch (const Error&) {
  }
}

bool is_letter(const std::string& text, char lower) {
  if (text.size() != 1) return false;
  char c = text[0];
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return c == lower;
}

}  // namespace

// components and frames may be null, in which case their keys and click areas do nothing. The
// buffer is made here so that redraw has one before a window opens.
PlotWindow::PlotWindow(WindowCamera cam, WindowFrame frame, std::optional<std::string> title,
                       ComponentSelector* components, FrameSelector* frames)
    : camera(std::move(cam)),
      frame_(std::move(frame)),
      title_(std::move(title)),
      components_(components),
      frames_(frames),
      pixels_(white_buffer(800, 600)) {}

const std::string& PlotWindow::title() const {
  static const std::string fallback = "pymavlor";
  return title_ ? *title_ : fallback;
}

void PlotWindow::open_window(WindowBackend& backend) {
  backend_ = &backend;
  const auto [w, h] = backend.open(title(), width_, height_);
  // The backend may grant another size than asked; a zero is raised to 1 because resize ignores
  // zero sizes.
  resize(std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1));
}

void PlotWindow::resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;
  constexpr std::uint32_t kLimit = std::numeric_limits<int>::max();
  if (width > kLimit || height > kLimit) return;  // beyond what the drawing library takes
  // The sizes change after the new buffer exists, so if making it throws, the old buffer and sizes
  // still match.
  pixels_ = white_buffer(width, height);
  width_ = width;
  height_ = height;
  if (backend_ && backend_->is_open()) {
    backend_->resize_surface(width, height);
    backend_->request_redraw();
  }
}

FrameWords PlotWindow::frame_words() {
  const unsigned char* first = reinterpret_cast<const unsigned char*>(pixels_->row(0));
  // The distance between two rows includes padding. A buffer of one row has no second row to
  // measure, so its plain width serves.
  const std::size_t stride =
      height_ > 1 ? static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(pixels_->row(1)) - first)
                  : std::size_t{width_} * 4;
  // This points into pixels_, so it must not be used after a resize, which replaces the buffer.
  return {first, stride, width_, height_};
}

void PlotWindow::redraw() {
  if (width_ == 0 || height_ == 0) return;
  // Taken once, so the frame and its overlays are drawn from the same view.
  const PlotRequest request = camera.request();
  RasterCanvas& canvas = *pixels_;
  const PixelRect area = canvas.whole();
  canvas.fill_rect(area, kWhite);
  // The frame goes first, since the overlays that follow must lie on top of it. A failed step does
  // not stop the picture from being presented.
  discarding_errors([&] { frame_(canvas, area, request); });
  if (camera.show_axes) discarding_errors([&] { draw_axes_gizmo(canvas, area, request); });
  discarding_errors([&] { draw_view_readout(canvas, area, request); });
  if (camera.revolve_available)
    discarding_errors([&] { draw_revolve_button(canvas, area, camera.revolve_on, camera.revolve_angle); });
  if (backend_ && backend_->is_open()) backend_->present(frame_words());
}

void PlotWindow::ask_redraw() {
  if (backend_ && backend_->is_open()) backend_->request_redraw();
}

void PlotWindow::close() {
  if (!backend_) return;
  backend_->close();
  backend_->quit();
}

void PlotWindow::on_window_event(const WindowEvent& e) {
  using Kind = WindowEvent::Kind;
  switch (e.kind) {
    case Kind::Resized: resize(e.width, e.height); break;
    case Kind::Close: close(); break;
    case Kind::Key: on_key(e); break;
    case Kind::CursorMoved: on_cursor(e.x, e.y); break;
    case Kind::Wheel:
      camera.wheel(e.wheel, e.wheel_pixels);
      ask_redraw();
      break;
    case Kind::Button: on_button(e); break;
    case Kind::Redraw: redraw(); break;
    case Kind::Other: break;
  }
}

void PlotWindow::on_key(const WindowEvent& e) {
  // Repeats are dropped, so holding an arrow key moves by one frame.
  if (!e.pressed || e.repeat) return;
  switch (e.key) {
    case WindowEvent::Key::Tab:
      if (components_) {
        components_->next_component();
        ask_redraw();
      }
      return;
    case WindowEvent::Key::Left:
      if (frames_ && frames_->current_frame() > 0) {
        frames_->set_frame(frames_->current_frame() - 1);
        ask_redraw();
      }
      return;
    case WindowEvent::Key::Right:
      // Adding 1 on the left, rather than subtracting from the count, also holds for an empty
      // series.
      if (frames_ && frames_->current_frame() + 1 < frames_->frame_count()) {
        frames_->set_frame(frames_->current_frame() + 1);
        ask_redraw();
      }
      return;
    case WindowEvent::Key::Character:
      if (is_letter(e.text, 'a')) {
        camera.show_axes = !camera.show_axes;
        ask_redraw();
      } else if (is_letter(e.text, 'r')) {
        camera.toggle_revolve();
        ask_redraw();
      }
      return;
    case WindowEvent::Key::Other: return;
  }
}

void PlotWindow::on_button(const WindowEvent& e) {
  using B = WindowEvent::Button;
  if (e.button == B::Right) {
    panning = e.pressed;
    if (!e.pressed) drag_anchor.reset();
    return;
  }
  if (e.button != B::Left) return;
  if (!e.pressed) {
    rotating = false;
    slider_dragging = false;
    drag_anchor.reset();
    return;
  }
  // The position comes from the last cursor move; a press before the first move skips the buttons
  // and starts a rotation.
  if (cursor) {
    const auto [x, y] = *cursor;
    if (camera.revolve_available && x >= 10 && x <= 160 && y >= 10 && y <= 36) {
      camera.toggle_revolve();
      ask_redraw();
      return;
    }
    // Centred, but at least 10 from the left: width 800 gives 270 to 530. Signed arithmetic lets a
    // window narrower than 260 go negative instead of wrapping. At width 500 the box starts at 120
    // and overlaps the revolve button, which wins by being tested first.
    const std::int64_t bx = std::max<std::int64_t>((static_cast<std::int64_t>(width_) - 260) / 2, 10);
    if (components_ && x >= static_cast<double>(bx) && x <= static_cast<double>(bx + 260) && y >= 10 && y <= 36) {
      components_->next_component();
      ask_redraw();
      return;
    }
    if (frames_) {
      if (const auto i = slider_frame_at(x, y, width_, height_, frames_->frame_count())) {
        frames_->set_frame(*i);
        slider_dragging = true;
        ask_redraw();
        return;
      }
    }
  }
  // Reached when no control took the press, so clicking a button or the slider does not turn the
  // view.
  rotating = true;
}

void PlotWindow::on_cursor(double x, double y) {
  cursor = Position{x, y};
  // A slider drag comes before panning, and panning before rotation, when several buttons are
  // held.
  if (slider_dragging) {
    if (frames_) {
      const auto i = slider_frame_at(x, y, width_, height_, frames_->frame_count());
      // Outside the strip there is no index, so the frame stays and the drag resumes on return.
      // Moves within one frame cause no redraw.
      if (i && *i != frames_->current_frame()) {
        frames_->set_frame(*i);
        ask_redraw();
      }
    }
  } else if (!panning) {
    if (rotating && drag_anchor) {
      camera.orbit(x - (*drag_anchor)[0], y - (*drag_anchor)[1]);
      ask_redraw();
    }
  } else if (drag_anchor) {
    camera.pan(x - (*drag_anchor)[0], y - (*drag_anchor)[1], width_, height_);
    ask_redraw();
  }
  // Moved on with each event, so orbit and pan receive the step since the last one: from (100, 50)
  // to (104, 47) is (4, -3). After a release has cleared it, the next move just sets it.
  drag_anchor = Position{x, y};
}

}  // namespace pym
