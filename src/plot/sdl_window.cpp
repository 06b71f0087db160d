/*
 * Hosts a plot window on SDL2 and blocks until its event loop ends. run_plot_window starts video
 * once for the process, lets the PlotWindow open through an SdlBackend, then runs the loop. SDL
 * events are turned into WindowEvents for the PlotWindow, while calls on the backend copy frames
 * to the surface, ask for a redraw or end the loop. Redraws wait until the queue is empty, so a
 * burst of input costs one frame. Video stays started between windows and belongs to the thread
 * that started it.
 */
#include "plot/sdl_window.hpp"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.hpp"

namespace pym {

namespace {

[[noreturn]] void sdl_fail() { fail(std::string("SDL: ") + SDL_GetError()); }

std::mutex video_mutex;
// Empty until a start has fully succeeded, so after a failed start a later call tries again, from
// whichever thread makes it.
std::optional<std::thread::id> video_thread;

// Starts video on the first call; later calls must come from the same thread.
void start_video() {
  std::lock_guard lock(video_mutex);
  if (video_thread) {
    if (*video_thread != std::this_thread::get_id()) fail("SDL: video was started on another thread");
    return;
  }
  // Must be set before video starts. Otherwise SDL installs its own SIGINT and SIGTERM handlers,
  // which turn Ctrl+C into an SDL_QUIT event.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::string text = std::string("SDL: ") + SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    fail(std::move(text));
  }
  // Without a display SDL falls back to drivers that show nothing: a window there would wait for
  // input no one can give, unless such a driver was asked for by name.
  const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  // The hint may be a list, so a substring is enough: "x11,dummy" allows the "dummy" driver, while
  // no hint at all refuses it.
  if ((driver == "offscreen" || driver == "dummy") && !(asked && std::strstr(asked, driver.c_str()))) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    fail("SDL: no display is available (set DISPLAY or WAYLAND_DISPLAY, or SDL_VIDEODRIVER=dummy to run without one)");
  }
  video_thread = std::this_thread::get_id();
}

// Serves one window for one run: quit_ is never set back, so run_plot_window makes a new backend
// each time. close destroys the window, but only quit ends the loop.
class SdlBackend final : public WindowBackend {
 public:
  ~SdlBackend() override { close(); }

  std::pair<std::uint32_t, std::uint32_t> open(const std::string& title, std::uint32_t width,
                                               std::uint32_t height) override {
    // SDL_QUIT carries no window id, so dispatch could not tell an old one from a new one and
    // would pass it on as a Close for the fresh window.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);  // leftovers of earlier windows
    window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                               static_cast<int>(width), static_cast<int>(height), SDL_WINDOW_RESIZABLE);
    if (!window_) sdl_fail();
    if (!SDL_GetWindowSurface(window_)) {
      std::string text = std::string("SDL: ") + SDL_GetError();
      close();
      fail(std::move(text));
    }
    id_ = SDL_GetWindowID(window_);
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
  }

  bool is_open() const override { return window_ != nullptr; }

  // Both arguments are unused, as SDL sizes the surface from the window. A resize invalidates the
  // old surface, so its pointer is fetched at each use and not stored.
  void resize_surface(std::uint32_t, std::uint32_t) override {
    if (window_) SDL_GetWindowSurface(window_);  // made again at the window's size
  }

  void present(const FrameWords& frame) override {
    if (!window_) return;
    SDL_Surface* s = SDL_GetWindowSurface(window_);
    // A frame drawn for another size is dropped whole; past this test x and y stay within both the
    // frame and the surface.
    if (!s || s->w < 0 || s->h < 0 || static_cast<std::uint32_t>(s->w) != frame.width ||
        static_cast<std::uint32_t>(s->h) != frame.height)
      return;
    if (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0) return;
    const bool xrgb = s->format->format == SDL_PIXELFORMAT_RGB888;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      // Rows are stepped by pitch, in bytes, because a surface may pad its rows.
      auto* row = static_cast<unsigned char*>(s->pixels) + static_cast<std::size_t>(y) * s->pitch;
      for (std::uint32_t x = 0; x < frame.width; ++x) {
        const std::uint32_t w = frame.word(x, y);
        // Words hold red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so 0xFF8000 splits
        // into 255, 128 and 0. An XRGB surface takes the word unchanged.
        const std::uint32_t out =
            xrgb ? w : SDL_MapRGB(s->format, static_cast<Uint8>(w >> 16), static_cast<Uint8>(w >> 8), static_cast<Uint8>(w));
        const int bpp = s->format->BytesPerPixel;
        if (bpp == 4) {
          std::memcpy(row + std::size_t{x} * 4, &out, 4);
        } else if (bpp == 2) {
          const auto v = static_cast<Uint16>(out);
          std::memcpy(row + std::size_t{x} * 2, &v, 2);
        } else if (bpp == 1) {
          row[x] = static_cast<unsigned char>(out);
        } else {
          const unsigned char b[3] = {static_cast<unsigned char>(out), static_cast<unsigned char>(out >> 8),
                                      static_cast<unsigned char>(out >> 16)};
          std::memcpy(row + std::size_t{x} * 3, b, 3);
        }
      }
    }
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
    SDL_UpdateWindowSurface(window_);
  }

  void request_redraw() override { redraw_pending_ = true; }

  void close() override {
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
  }

  void quit() override { quit_ = true; }

  // Runs the events until quit; redraws coalesced once the queue is drained.
  void run(PlotWindow& w) {
    SDL_Event ev;
    while (!quit_) {
      while (!quit_ && SDL_PollEvent(&ev)) dispatch(w, ev);
      if (quit_) break;
      if (redraw_pending_) {
        // Cleared before the event is handed over, so a redraw requested while drawing is kept for
        // the next turn. Three requests in one drain still give one Redraw.
        redraw_pending_ = false;
        WindowEvent e;
        e.kind = WindowEvent::Kind::Redraw;
        if (window_) w.on_window_event(e);
        continue;
      }
      probe(w);
      if (quit_) break;
      if (SDL_PeepEvents(&ev, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) continue;
      // Reached only with no event queued and no redraw due, so the thread sleeps here instead of
      // spinning.
      if (!SDL_WaitEvent(&ev)) sdl_fail();
      dispatch(w, ev);
    }
  }

 private:
  // Hands the idle window's state to the probe named by the hint, when a test set one.
  void probe(PlotWindow& w) {
    const char* hint = SDL_GetHint(kWindowProbeHint);
    void* address = nullptr;
    if (!hint || std::sscanf(hint, "%p", &address) != 1 || !address) return;
    WindowProbeState st;
    st.window_id = id_;
    const WindowCamera& c = w.camera;
    st.yaw = c.yaw;
    st.pitch = c.pitch;
    st.zoom = c.zoom;
    for (int k = 0; k < 3; ++k) st.centre[k] = c.centre[k];
    st.revolve_on = c.revolve_on;
    st.show_axes = c.show_axes;
    if (w.component_selector()) st.component = static_cast<std::int64_t>(w.component_selector()->current_component());
    if (w.frame_selector()) st.frame = static_cast<std::int64_t>(w.frame_selector()->current_frame());
    st.width = w.width();
    st.height = w.height();
    st.presented = w.frame_words();
    SDL_Surface* s = window_ ? SDL_GetWindowSurface(window_) : nullptr;
    // The surface replaces the frame buffer only when its pixels can be read as plain words: XRGB,
    // the window's size and no locking needed.
    if (s && s->format->format == SDL_PIXELFORMAT_RGB888 && static_cast<std::uint32_t>(s->w) == w.width() &&
        static_cast<std::uint32_t>(s->h) == w.height() && !SDL_MUSTLOCK(s))
      st.presented = {static_cast<const unsigned char*>(s->pixels), static_cast<std::size_t>(s->pitch), w.width(),
                      w.height()};
    st.title = w.title().c_str();
    reinterpret_cast<WindowProbe>(address)(&st);
  }

  bool ours(Uint32 window_id) const { return window_id == id_; }

  void dispatch(PlotWindow& w, const SDL_Event& ev) {
    using Kind = WindowEvent::Kind;
    WindowEvent e;
    switch (ev.type) {
      case SDL_QUIT: e.kind = Kind::Close; break;
      case SDL_WINDOWEVENT:
        if (!ours(ev.window.windowID)) return;
        if (ev.window.event == SDL_WINDOWEVENT_EXPOSED) {
          redraw_pending_ = true;
          return;
        }
        if (ev.window.event == SDL_WINDOWEVENT_CLOSE) {
          e.kind = Kind::Close;
        } else if (ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          e.kind = Kind::Resized;
          e.width = static_cast<std::uint32_t>(std::max(ev.window.data1, 0));
          e.height = static_cast<std::uint32_t>(std::max(ev.window.data2, 0));
        } else {
          return;
        }
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        if (!ours(ev.key.windowID)) return;
        e.kind = Kind::Key;
        e.pressed = ev.type == SDL_KEYDOWN;
        e.repeat = ev.key.repeat != 0;
        const SDL_Keycode k = ev.key.keysym.sym;
        if (k == SDLK_TAB) {
          e.key = WindowEvent::Key::Tab;
        } else if (k == SDLK_LEFT) {
          e.key = WindowEvent::Key::Left;
        } else if (k == SDLK_RIGHT) {
          e.key = WindowEvent::Key::Right;
        } else if (k > 32 && k < 127) {
          // Printable ASCII without the space. The keycode ignores modifiers, so Shift with A
          // still gives "a" (97). Keys outside these cases are sent on with the event's default
          // key.
          e.key = WindowEvent::Key::Character;
          e.text = std::string(1, static_cast<char>(k));
        }
        break;
      }
      case SDL_MOUSEMOTION:
        if (!ours(ev.motion.windowID)) return;
        e.kind = Kind::CursorMoved;
        e.x = ev.motion.x;
        e.y = ev.motion.y;
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (!ours(ev.button.windowID)) return;
        e.kind = Kind::Button;
        e.pressed = ev.type == SDL_MOUSEBUTTONDOWN;
        e.button = ev.button.button == SDL_BUTTON_LEFT    ? WindowEvent::Button::Left
                   : ev.button.button == SDL_BUTTON_RIGHT ? WindowEvent::Button::Right
                                                          : WindowEvent::Button::Other;
        break;
      case SDL_MOUSEWHEEL:
        if (!ours(ev.wheel.windowID)) return;
        e.kind = Kind::Wheel;
        e.wheel = static_cast<double>(ev.wheel.preciseY);
        // A flipped wheel reports reversed values, so 0.5 becomes -0.5 here and a sign means the
        // same in either setting.
        if (ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) e.wheel = -e.wheel;
        break;
      default: return;
    }
    w.on_window_event(e);
  }

  SDL_Window* window_ = nullptr;
  Uint32 id_ = 0;
  bool redraw_pending_ = false;
  bool quit_ = false;
};

}  // namespace

void run_plot_window(PlotWindow& window) {
  start_video();
  SdlBackend backend;
  // Locals are destroyed in reverse order, so the window lets go of the backend before the backend
  // is destroyed, also when opening or running throws.
  struct Detach {
    PlotWindow& w;
    ~Detach() { w.detach_backend(); }
  } detach{window};
  window.open_window(backend);
  backend.run(window);
}

}  // namespace pym
