/*
 * Checks the plot window without a real windowing library: hand-built events go into PlotWindow,
 * and a fake backend records the title, surface size, redraw requests and presented pixels that
 * come back. Two small fakes stand in for the component and frame selectors, so a test can see
 * what a key, a button or the slider changed. The camera, the frame slider and the field evolution
 * data are also tested directly, on raster canvases whose pixels are read back. The fixture tests
 * depend on event order: the window works from the last cursor position, so a move has to come
 * before the press it is meant for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mesh_fixtures.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "plot/frame_slider.hpp"
#include "plot/geometry_plot.hpp"
#include "plot/plot_window.hpp"
#include "plot/raster_canvas.hpp"
#include "plot/show_window.hpp"
#include "test_support.hpp"
#include "plot/view_basis.hpp"

namespace pym {
namespace {

// Records what the window asks of its windowing library.
struct FakeBackend final : WindowBackend {
  bool open_ = false;
  int redraws = 0;
  bool quitted = false;
  // Written by both open and resize_surface, so a test reads the size last asked for, whichever
  // call set it.
  std::uint32_t surface_w = 0, surface_h = 0;
  // The latest frame, row by row: pixel (x, y) is at y * width + x.
  std::vector<std::uint32_t> presented;
  std::string title;

  std::pair<std::uint32_t, std::uint32_t> open(const std::string& t, std::uint32_t w, std::uint32_t h) override {
    title = t;
    open_ = true;
    surface_w = w;
    surface_h = h;
    return {w, h};
  }
  bool is_open() const override { return open_; }
  void resize_surface(std::uint32_t w, std::uint32_t h) override {
    surface_w = w;
    surface_h = h;
  }
  void present(const FrameWords& f) override {
    // Without the clear, a second redraw would append to the first and the size and index checks
    // would be off.
    presented.clear();
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x) presented.push_back(f.word(x, y));
  }
  void request_redraw() override { ++redraws; }
  // Closing and quitting are recorded apart, because the close event is expected to do both.
  void close() override { open_ = false; }
  void quit() override { quitted = true; }
};

// Counts the requests and never wraps, so n is the number of times the window asked for the next
// component.
struct Counter final : ComponentSelector {
  int n = 0;
  void next_component() override { ++n; }
  std::size_t current_component() const override { return static_cast<std::size_t>(n); }
};

// Tests set count and current directly, to start at either end or to take the frames away in
// mid-test.
struct Frames final : FrameSelector {
  std::uint64_t count = 11, current = 0;
  std::uint64_t frame_count() const override { return count; }
  std::uint64_t current_frame() const override { return current; }
  void set_frame(std::uint64_t i) override {
    // The guard matters because count is unsigned: with no frames, count - 1 would wrap to the
    // largest value and let any index through.
    if (count) current = std::min(i, count - 1);
  }
};

WindowEvent event(WindowEvent::Kind k) {
  WindowEvent e;
  e.kind = k;
  return e;
}
WindowEvent move(double x, double y) {
  WindowEvent e = event(WindowEvent::Kind::CursorMoved);
  e.x = x;
  e.y = y;
  return e;
}
// Carries no position: what a press hits depends on the CursorMoved event sent before it.
WindowEvent button(WindowEvent::Button b, bool pressed) {
  WindowEvent e = event(WindowEvent::Kind::Button);
  e.button = b;
  e.pressed = pressed;
  return e;
}
// Builds presses, never releases. The text is given just for Character keys; arrows and Tab are
// told apart by k alone.
WindowEvent key(WindowEvent::Key k, std::string text = {}, bool repeat = false) {
  WindowEvent e = event(WindowEvent::Kind::Key);
  e.pressed = true;
  e.repeat = repeat;
  e.key = k;
  e.text = std::move(text);
  return e;
}
WindowEvent wheel(double amount, bool pixels = false) {
  WindowEvent e = event(WindowEvent::Kind::Wheel);
  e.wheel = amount;
  e.wheel_pixels = pixels;
  return e;
}
// Sizes pass through unchecked, so a test can send a zero width.
WindowEvent resized(std::uint32_t w, std::uint32_t h) {
  WindowEvent e = event(WindowEvent::Kind::Resized);
  e.width = w;
  e.height = h;
  return e;
}
constexpr auto kLeft = WindowEvent::Button::Left;
constexpr auto kRight = WindowEvent::Button::Right;

BoundingBox box_of(Point3 lo, Point3 hi) {
  BoundingBox b;
  b.add(lo);
  b.add(hi);
  return b;
}

// An open window with the default view over the unit cube.
struct WindowFixture : ::testing::Test {
  FakeBackend backend;
  Counter components;
  Frames frames;
  // Declared last and so destroyed first, while the backend and the selectors it was given
  // pointers to still exist.
  std::unique_ptr<PlotWindow> window;

  // A selector that is not wanted is passed as a null pointer, and an empty frame is replaced by a
  // callback that draws nothing. Events must be sent after this call, since send dereferences
  // window.
  void open(bool revolvable, bool with_components, bool with_frames, WindowFrame frame = {}) {
    if (!frame) frame = [](Canvas&, const PixelRect&, const PlotRequest&) {};
    window = std::make_unique<PlotWindow>(
        WindowCamera::framed(box_of({0, 0, 0}, {1, 1, 1}), revolvable, PlotRequest{}), frame, std::nullopt,
        with_components ? &components : nullptr, with_frames ? &frames : nullptr);
    window->open_window(backend);
    // Drops the requests made while opening, so the tests count just those caused by their own
    // events.
    backend.redraws = 0;
  }
  void send(const WindowEvent& e) { window->on_window_event(e); }
};

TEST(PlotWindowCamera, FramingAndSweepSwitch) {
  const BoundingBox flat = box_of({0.5, -1, 0}, {2, 3, 0});
  PlotRequest r;
  WindowCamera c = WindowCamera::framed(flat, true, r);
  EXPECT_FALSE(c.revolve_on);
  EXPECT_EQ(c.centre, (Point3{1.25, 1, 0}));
  c.toggle_revolve();
  EXPECT_TRUE(c.revolve_on);
  EXPECT_EQ(c.revolve_angle, 360.0);
  EXPECT_EQ(c.revolve_segments, 36u);
  // The sweep turns the flat box about its y axis, which becomes z: the largest x, 2, is the
  // radius in x and y, and y from -1 to 3 becomes z from -1 to 3. The centre moves to the middle
  // of that box, (0, 0, 1).
  EXPECT_EQ(c.box.min, (Point3{-2, -2, -1}));
  EXPECT_EQ(c.box.max, (Point3{2, 2, 3}));
  EXPECT_EQ(c.centre, (Point3{0, 0, 1}));
  c.toggle_revolve();
  EXPECT_EQ(c.box.min, flat.min);
  EXPECT_EQ(c.box.max, flat.max);
  EXPECT_EQ(c.centre, (Point3{1.25, 1, 0}));

  // A requested sweep and target are taken as given; the sweep returns to its own angle.
  r.revolve = RevolveSpec{90.0, 9};
  r.target = Point3{5, 6, 7};
  c = WindowCamera::framed(flat, true, r);
  EXPECT_TRUE(c.revolve_on);
  EXPECT_EQ(c.centre, (Point3{5, 6, 7}));
  c.toggle_revolve();
  c.toggle_revolve();
  EXPECT_EQ(c.revolve_angle, 90.0);
  EXPECT_EQ(c.revolve_segments, 9u);
  // The angle and segments survive two switches but the requested target does not: switching
  // recentres on the box.
  EXPECT_EQ(c.centre, (Point3{0, 0, 1}));

  // Not revolvable: the request's sweep is not used and the switch does nothing.
  c = WindowCamera::framed(flat, false, r);
  EXPECT_FALSE(c.revolve_on);
  c.toggle_revolve();
  EXPECT_FALSE(c.revolve_on);

  // Nothing to show: centred on the origin.
  c = WindowCamera::framed(BoundingBox{}, false, PlotRequest{});
  EXPECT_EQ(c.centre, (Point3{0, 0, 0}));
}

TEST(PlotWindowCamera, PanFollowsTheCursor) {
  struct Case {
    BoundingBox box;
    double zoom;
    std::uint32_t w, h;
    double span;
  };
  // The diagonal of the unit cube, which is the span the pan scale starts from. An empty box or a
  // single point has no diagonal and uses 2 instead.
  const double kDiag = std::sqrt(3.0);
  const Case cases[] = {
      {box_of({0, 0, 0}, {1, 1, 1}), 1.0, 800, 600, kDiag},
      {box_of({0, 0, 0}, {1, 1, 1}), 2.0, 300, 600, kDiag},  // narrow: the aspect divides
      {BoundingBox{}, 1.0, 800, 600, 2.0},                   // empty box
      {box_of({1, 1, 1}, {1, 1, 1}), 0.0, 800, 600, 2.0},    // a point, zoom 0
  };
  for (const Case& k : cases) {
    WindowCamera c = WindowCamera::framed(k.box, false, PlotRequest{});
    c.zoom = k.zoom;
    const Point3 before = c.centre;
    Point3 tmp = before;
    // Taken before the pan, so the expected shift is measured along the axes the view had when the
    // motion began.
    const ViewBasis b = view_basis(c.request(), tmp);
    c.pan(10, -4, k.w, k.h);
    // Repeats the expected scale by hand. The floor on zoom keeps the last case finite: 2 / 1e-6
    // gives a span of 2e6.
    double s = std::max(k.span / std::max(k.zoom, 1e-6), 1e-9);
    // World units per pixel, with a 1.1 margin. The first case gives 1.732 * 1.1 / 600, about
    // 0.00318; the second gives the same, as zoom 2 halves the span and the aspect 300 / 600
    // doubles it again.
    s = s / std::min(double(k.w) / k.h, 1.0) * 1.1 / k.h;
    // The centre moves against the cursor so that the picture moves with it. Screen y grows
    // downwards, which is why dy = -4 lowers the centre along up. The tolerance grows with s
    // because the last case moves thousands of units per pixel.
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(c.centre[i], before[i] + b.right[i] * (-10 * s) + b.up[i] * (-4 * s), 1e-12 * (1 + s));
  }
}

TEST(PlotWindowCamera, OrbitAndWheelLimits) {
  WindowCamera c = WindowCamera::framed(BoundingBox{}, false, PlotRequest{});
  c.pitch = 0;
  // At 0.4 degrees a pixel this asks for 120 degrees; the pitch stops at 89.9, just short of
  // looking straight along the vertical.
  c.orbit(0, 300);
  EXPECT_EQ(c.pitch, 89.9);
  c.orbit(0, -1000);
  EXPECT_EQ(c.pitch, -89.9);
  const double yaw = c.yaw;
  c.orbit(-10000, 0);
  EXPECT_DOUBLE_EQ(c.yaw, yaw + 4000);  // not wrapped

  c.zoom = 2;
  c.wheel(1, false);
  EXPECT_DOUBLE_EQ(c.zoom, 2 * 1.15);
  // Notches multiply, so two back from 2 * 1.15 leave 2 / 1.15.
  c.wheel(-2, false);
  EXPECT_DOUBLE_EQ(c.zoom, 2 / 1.15);
  c.zoom = 1;
  // Pixel amounts use a much finer factor: 100 pixels zoom by about 1.105, less than one notch.
  c.wheel(100, true);
  EXPECT_DOUBLE_EQ(c.zoom, std::pow(1.001, 100));
  // 1.15 to this power is beyond the range of a double, and its inverse below is effectively zero,
  // so both ends of the clamp are reached.
  c.wheel(1e6, false);
  EXPECT_EQ(c.zoom, 1000);
  c.wheel(-1e6, false);
  EXPECT_EQ(c.zoom, 0.01);
}

TEST(PlotWindowSlider, FrameAtPosition) {
  struct Case {
    double x, y;
    std::uint32_t w, h;
    std::uint64_t n;
    std::optional<std::uint64_t> frame;
  };
  // The track runs from x = 60 to w - 60, and a press counts up to 7 pixels past either end and
  // within 16 pixels of y = h - 24. At width 800 that is x 53 to 747 and y 560 to 592, ends
  // included. x = 400 is (400 - 60) / 680 = 0.5 of the way, frame 5 of 0 to 10. At width 121 the
  // track is one pixel long, yet 68 still gives the last frame.
  const Case cases[] = {
      {400, 576, 800, 600, 11, 5},  {60, 576, 800, 600, 11, 0},   {53, 560, 800, 600, 11, 0},
      {740, 592, 800, 600, 11, 10}, {747, 576, 800, 600, 11, 10}, {748, 576, 800, 600, 11, std::nullopt},
      {52, 576, 800, 600, 11, std::nullopt}, {400, 559, 800, 600, 11, std::nullopt},
      {400, 593, 800, 600, 11, std::nullopt}, {400, 576, 800, 600, 1, 0}, {400, 576, 800, 600, 0, std::nullopt},
      {68, 576, 121, 600, 3, 2},    {69, 576, 121, 600, 3, std::nullopt}, {53, 576, 100, 600, 3, 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(slider_frame_at(k.x, k.y, k.w, k.h, k.n), k.frame) << k.x << "," << k.y << " w=" << k.w;
}

TEST(PlotWindowSlider, ThumbAndDrawing) {
  struct Case {
    int width;
    std::uint64_t index, count;
    int thumb;
  };
  // The thumb is at 60 + index / (count - 1) of the track length: 60 + 680 / 10 = 128 for index 1
  // of 11. A single frame would divide by zero and stays at 60. At width 801 the middle of three
  // falls on 400.5 and rounds up to 401.
  const Case cases[] = {{800, 0, 1, 60}, {800, 0, 11, 60}, {800, 1, 11, 128}, {800, 5, 11, 400},
                        {800, 10, 11, 740}, {148, 1, 1, 60}, {801, 1, 2, 741}, {801, 1, 3, 401}};
  for (const Case& k : cases) EXPECT_EQ(frame_slider_thumb(k.width, k.index, k.count), k.thumb) << k.index;

  const std::uint32_t white = 0xFFFFFF, track = 0xD2D2D2, passed = 0x4682C8;
  {
    // Last of several frames: the passed part covers the whole track.
    RasterCanvas c(800, 600);
    c.fill_rect(c.whole(), Rgb{255, 255, 255});
    draw_frame_slider(c, c.whole(), 10, 11, "t", 2.0);
    // The track is 8 rows thick, 572 to 579, so the rows on either side must stay white. The
    // samples stop short of the thumb centred on 740.
    for (int x : {60, 400, 720}) {
      EXPECT_EQ(c.pixel(x, 572), passed) << x;
      EXPECT_EQ(c.pixel(x, 579), passed) << x;
      EXPECT_EQ(c.pixel(x, 580), white) << x;
      EXPECT_EQ(c.pixel(x, 571), white) << x;
    }
    EXPECT_EQ(c.pixel(59, 575), white);
    EXPECT_EQ(c.pixel(740, 576), passed);  // the thumb's centre
  }
  {
    // One frame: the thumb at 60, the track beyond it unpassed.
    RasterCanvas c(800, 600);
    c.fill_rect(c.whole(), Rgb{255, 255, 255});
    draw_frame_slider(c, c.whole(), 0, 1, "t", 0.125);
    EXPECT_EQ(c.pixel(60, 576), passed);
    EXPECT_EQ(c.pixel(400, 575), track);
    // The right end is exclusive: 739 is the last track pixel and 740 is background.
    EXPECT_EQ(c.pixel(739, 575), track);
    EXPECT_EQ(c.pixel(740, 575), white);
  }
  // 148 pixels wide: a track from 60 to 88; 147: nothing; no frames: nothing.
  for (const auto& [w, count, drawn] : {std::tuple{148, 3, true}, std::tuple{147, 3, false}, std::tuple{800, 0, false}}) {
    RasterCanvas c(w, 100);
    c.fill_rect(c.whole(), Rgb{255, 255, 255});
    draw_frame_slider(c, c.whole(), 0, count, "t", 0.0);
    // Row 75 lies inside the track of a canvas 100 high (72 to 79), and x = 80 is beyond the thumb
    // at 60, so it shows the unpassed colour.
    EXPECT_EQ(c.pixel(80, 75), drawn ? track : white) << w;
    if (drawn) {
      EXPECT_EQ(c.pixel(88, 75), white);
    }
  }
}

TEST(PlotWindowEvolution, SelectorsDrawingAndRefusals) {
  using namespace mesh_testing;
  // Two QUA4 cells on a 2-D Coords and node fields of two frames.
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1});
  const Mesh mesh = mesh_of({zone(c, ElementType::QUA4, {0, 1, 4, 3, 1, 2, 5, 4})});
  std::vector<EvolutionFrame> frames;
  for (double v : {1.0, 2.0}) {
    NodeField f = NodeField::create(mesh, {"a", "b"});
    for (std::uint32_t id = 0; id < 6; ++id) {
      // Component a varies over the nodes and b is constant, and both change with the frame.
      f.subs()[0].write()->set_value(id, "a", v * id);
      f.subs()[0].write()->set_value(id, "b", -v);
    }
    frames.emplace_back(std::move(f));
  }
  const std::vector<double> xs = {0.0, 0.5};
  FieldEvolutionWindowData data({}, "t", {"a", "b"}, 1, frames, xs, &mesh, 0);
  EXPECT_EQ(data.current_component(), 1u);
  // Starts on component 1 of two, so the next one wraps round to 0.
  data.next_component();
  EXPECT_EQ(data.current_component(), 0u);
  EXPECT_EQ(data.frame_count(), 2u);
  // Past the end: clamped to the last of the two frames.
  data.set_frame(7);
  EXPECT_EQ(data.current_frame(), 1u);

  // The last frame's slider: the passed part reaches the thumb at x 740.
  const std::uint32_t passed = 0x4682C8;
  // Node-field frames draw with or without a mesh; the slider's passed colour shows that draw got
  // that far in both cases.
  for (const Mesh* m : {&mesh, static_cast<const Mesh*>(nullptr)}) {
    FieldEvolutionWindowData d({}, "t", {"a", "b"}, 0, frames, xs, m, 0);
    d.set_frame(1);
    RasterCanvas canvas(800, 600);
    canvas.fill_rect(canvas.whole(), Rgb{255, 255, 255});
    d.draw(canvas, canvas.whole(), PlotRequest{});
    EXPECT_EQ(canvas.pixel(700, 575), passed);
  }
  // An element-field frame without a mesh draws nothing, not even the slider.
  const FiniteElementSpace space = FiniteElementSpace::uniform(mesh, {Interpolation::LAGRANGE1, Quadrature::REDUCED});
  const std::vector<EvolutionFrame> element_frames = {ElementField::create(space, {"s"})};
  {
    FieldEvolutionWindowData d({}, "t", {"s"}, 0, element_frames, xs, nullptr, 0);
    RasterCanvas canvas(800, 600);
    canvas.fill_rect(canvas.whole(), Rgb{255, 255, 255});
    d.draw(canvas, canvas.whole(), PlotRequest{});
    // A slider with one frame would leave its thumb at 60 and show the grey track here, so white
    // means that no slider was drawn.
    EXPECT_EQ(canvas.pixel(700, 575), 0xFFFFFFu);
  }

  // Refused before any window opens.
  PlotRequest revolved;
  revolved.revolve = RevolveSpec{};
  // Each call is wrapped in a lambda so that it runs inside error_of, which yields the message to
  // compare. In order: no frames, element frames without a mesh, an unknown component name, and a
  // sweep asked for without a mesh.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { show_field_evolution_window(mesh, {}, xs, "t", std::nullopt, {}, 0, PlotRequest{}); },
       "evolution plot: no tabulated frame"},
      {[&] { show_field_evolution_window(std::nullopt, element_frames, xs, "t", std::nullopt, {}, 0, PlotRequest{}); },
       "evolution plot: element-field frames require a mesh"},
      {[&] { show_field_evolution_window(mesh, frames, xs, "t", std::string("T"), {}, 0, PlotRequest{}); },
       "field has no component named \"T\" (available: [\"a\", \"b\"])"},
      {[&] { show_field_evolution_window(std::nullopt, frames, xs, "t", std::nullopt, {}, 0, revolved); },
       not_axisymmetric_message()},
  };
  for (const auto& [call, text] : refusals) EXPECT_EQ(testing::error_of(call), text);

  // The box of a node field: 2-D positions padded with z = 0.
  const BoundingBox box = node_field_bounding_box(std::get<NodeField>(frames[0]));
  EXPECT_EQ(box.min, (Point3{0, 0, 0}));
  EXPECT_EQ(box.max, (Point3{2, 1, 0}));
}

TEST_F(WindowFixture, OrbitPanAndPressBeforeMotion) {
  open(false, false, false);
  const double yaw = window->camera.yaw, pitch = window->camera.pitch;
  send(button(kLeft, true));  // no cursor yet: rotates
  EXPECT_TRUE(window->rotating);
  send(move(100, 100));  // first move only records
  EXPECT_EQ(window->camera.yaw, yaw);
  send(move(110, 105));
  EXPECT_DOUBLE_EQ(window->camera.yaw, yaw - 4);
  EXPECT_DOUBLE_EQ(window->camera.pitch, pitch + 2);
  // One redraw for three events: the press and the recording move change nothing on screen.
  EXPECT_EQ(backend.redraws, 1);

  // Both buttons held: the motion pans.
  send(button(kRight, true));
  const Point3 centre = window->camera.centre;
  const double yaw2 = window->camera.yaw;
  send(move(120, 105));
  EXPECT_EQ(window->camera.yaw, yaw2);
  EXPECT_NE(window->camera.centre, centre);
  // Releasing one button clears the anchor although the other is still down, so the next move
  // records again instead of turning the view.
  send(button(kRight, false));
  EXPECT_FALSE(window->drag_anchor);
  send(move(130, 105));  // back to rotating: the anchor was cleared
  EXPECT_EQ(window->camera.yaw, yaw2);
  send(move(140, 105));
  EXPECT_DOUBLE_EQ(window->camera.yaw, yaw2 - 4);
  send(button(kLeft, false));
  EXPECT_FALSE(window->rotating);
  const int r = backend.redraws;
  send(move(200, 200));
  EXPECT_EQ(backend.redraws, r);  // nothing held: only the cursor
}

TEST_F(WindowFixture, KeysAndRepeats) {
  open(true, true, true);
  frames.current = 0;
  send(key(WindowEvent::Key::Left));  // at the first frame: nothing, no redraw
  EXPECT_EQ(backend.redraws, 0);
  send(key(WindowEvent::Key::Right));
  send(key(WindowEvent::Key::Right, {}, true));  // repeat ignored
  EXPECT_EQ(frames.current, 1u);
  frames.current = 10;
  send(key(WindowEvent::Key::Right));
  EXPECT_EQ(frames.current, 10u);
  // Of the four arrow presses, one changed the frame; those at the ends and the repeat ask for no
  // redraw.
  EXPECT_EQ(backend.redraws, 1);

  send(key(WindowEvent::Key::Tab));
  EXPECT_EQ(components.n, 1);
  const bool axes = window->camera.show_axes;
  // Both cases of the letter toggle the axes, so the pair restores the starting state.
  for (const char* t : {"a", "A"}) send(key(WindowEvent::Key::Character, t));
  EXPECT_EQ(window->camera.show_axes, axes);
  send(key(WindowEvent::Key::Character, "R"));
  EXPECT_TRUE(window->camera.revolve_on);
  send(key(WindowEvent::Key::Character, "r"));
  EXPECT_FALSE(window->camera.revolve_on);
  send(key(WindowEvent::Key::Character, "ra"));  // more than one byte: nothing
  // One for the frame step, one for Tab, two for the axes and two for the sweep.
  EXPECT_EQ(backend.redraws, 6);
}

TEST_F(WindowFixture, ControlsAndCapturedSlider) {
  open(true, true, true);
  send(move(20, 20));  // revolve toggle
  send(button(kLeft, true));
  EXPECT_TRUE(window->camera.revolve_on);
  // A press taken by a control must not also start a rotation.
  EXPECT_FALSE(window->rotating);
  send(button(kLeft, false));
  send(move(300, 20));  // component button (270..530)
  send(button(kLeft, true));
  EXPECT_EQ(components.n, 1);
  send(button(kLeft, false));

  send(move(400, 576));
  send(button(kLeft, true));
  EXPECT_TRUE(window->slider_dragging);
  EXPECT_EQ(frames.current, 5u);
  // While the slider holds the drag, a second button must not turn the next moves into a pan.
  send(button(kRight, true));
  const double yaw = window->camera.yaw;
  const Point3 centre = window->camera.centre;
  send(move(400, 100));  // out of the band: frozen, nothing else moves
  EXPECT_EQ(frames.current, 5u);
  // Back inside the band, the same drag goes on without a new press: x = 740 is the end of the
  // track, frame 10.
  send(move(740, 580));
  EXPECT_EQ(frames.current, 10u);
  EXPECT_EQ(window->camera.yaw, yaw);
  EXPECT_EQ(window->camera.centre, centre);
  send(button(kLeft, false));
  EXPECT_FALSE(window->slider_dragging);

  // Without frames the band is inert: the press rotates.
  frames.count = 0;
  // The right button is still down from the slider drag and is let go first, leaving the left
  // press on its own.
  send(button(kRight, false));
  send(move(400, 576));
  send(button(kLeft, true));
  EXPECT_TRUE(window->rotating);
}

TEST_F(WindowFixture, ResizeRedrawPresentAndClose) {
  open(false, false, false, [](Canvas& c, const PixelRect&, const PlotRequest&) {
    // The rectangle's far edges are exclusive, so this paints the single pixel (100, 200).
    c.fill_rect({100, 200, 101, 201}, Rgb{255, 128, 0});
  });
  EXPECT_EQ(backend.title, "pymavlor");
  // A zero side is ignored altogether: the old size stays and no redraw is asked for.
  send(resized(0, 300));
  EXPECT_EQ(window->width(), 800u);
  EXPECT_EQ(backend.redraws, 0);
  send(resized(400, 300));
  EXPECT_EQ(window->width(), 400u);
  EXPECT_EQ(backend.surface_w, 400u);
  EXPECT_EQ(backend.redraws, 1);
  // Resizing just asks for a redraw; the pixels reach the backend when the Redraw event arrives.
  send(event(WindowEvent::Kind::Redraw));
  ASSERT_EQ(backend.presented.size(), 400u * 300u);
  // Words are 0x00RRGGBB, so (255, 128, 0) reads FF8000. The next check looks at the transposed
  // position, which must be white background; swapped x and y would fail both.
  EXPECT_EQ(backend.presented[200 * 400 + 100], 0x00FF8000u);
  EXPECT_EQ(backend.presented[100 * 400 + 200], 0x00FFFFFFu);

  send(event(WindowEvent::Kind::Close));
  EXPECT_TRUE(backend.quitted);
  EXPECT_FALSE(backend.is_open());
  const int r = backend.redraws;
  send(wheel(1));  // no window: no redraw asked
  EXPECT_EQ(backend.redraws, r);
}

}  // namespace
}  // namespace pym
