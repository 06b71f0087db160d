// The record of an open plot window: its camera, frame buffer, controls and the handling of the
// window's events (input, resize, redraw, close).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <functional>

#include "plot/canvas.hpp"
#include "plot/raster_canvas.hpp"
#include "plot/window_backend.hpp"
#include "plot/window_camera.hpp"

namespace pym {

class ComponentSelector {
 public:
  virtual ~ComponentSelector() = default;
  // The next component name, cyclically; nothing without names.
  virtual void next_component() = 0;
  virtual std::size_t current_component() const = 0;
};

class FrameSelector {
 public:
  virtual ~FrameSelector() = default;
  virtual std::uint64_t frame_count() const = 0;
  virtual std::uint64_t current_frame() const = 0;
  // min(i, count - 1); nothing without frames.
  virtual void set_frame(std::uint64_t i) = 0;
};

// The frame chosen by a press or drag at (x, y) on the slider band of a width x height window with
// n frames; absent outside the band or without frames.
std::optional<std::uint64_t> slider_frame_at(double x, double y, std::uint32_t width, std::uint32_t height,
                                             std::uint64_t n);

// Draws the kind's picture of a frame seen through the request; may fail.
using WindowFrame = std::function<void(Canvas&, const PixelRect&, const PlotRequest&)>;

class PlotWindow {
 public:
  using Position = std::array<double, 2>;

  // A white 800 x 600 buffer; `frame` draws the kind's picture and may fail.
  PlotWindow(WindowCamera camera, WindowFrame frame, std::optional<std::string> title,
             ComponentSelector* components = nullptr, FrameSelector* frames = nullptr);

  // Opens the window through the back end and sizes the buffer to it; fails with the back end's Message.
  void open_window(WindowBackend& backend);
  // Nothing for a zero size; else a new white buffer, the surface resized and a redraw asked for.
  void resize(std::uint32_t width, std::uint32_t height);
  // Draws the frame and overlays into the buffer and presents it while the window is open.
  void redraw();
  void on_window_event(const WindowEvent& event);
  // Forgets the back end once its loop has returned.
  void detach_backend() { backend_ = nullptr; }

  // The buffer as presented words.
  FrameWords frame_words();

  WindowCamera camera;
  std::optional<Position> drag_anchor;
  std::optional<Position> cursor;
  bool slider_dragging = false;
  bool rotating = false;
  bool panning = false;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::string& title() const;
  const ComponentSelector* component_selector() const { return components_; }
  const FrameSelector* frame_selector() const { return frames_; }

 private:
  void ask_redraw();
  void on_key(const WindowEvent& e);
  void on_button(const WindowEvent& e);
  void on_cursor(double x, double y);
  void close();

  WindowFrame frame_;
  std::optional<std::string> title_;
  ComponentSelector* components_;
  FrameSelector* frames_;
  WindowBackend* backend_ = nullptr;
  std::uint32_t width_ = 800, height_ = 600;
  std::unique_ptr<RasterCanvas> pixels_;
};

}  // namespace pym
