// A probe of the plot window's loop: feeds it scripted SDL events, one each time it goes idle, and
// records the window's state after each. The pushing goes through SDL's own queue, shared with the
// module under test.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plot/sdl_window.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "raw_def.hpp"

namespace pym::py {
namespace {

// Drives the plot window from a script without a user. window_script parses the steps and
// publishes the address of on_idle through an SDL hint; on_idle then reports the state it is given
// and pushes the next step, and window_reports withdraws the hint and hands over the list. The
// functions share the script, the position in it and the report list as plain globals, so one
// script runs at a time and the calls must come in that order.
struct Step {
  std::string kind;
  double a = 0, b = 0;
  std::string word;
  bool flag = false;
};

std::vector<Step> script;
std::size_t next_step = 0;
PyObject* reports = nullptr;  // list of dicts, owned

PyObject* report_of(const WindowProbeState& st) {
  const FrameWords& f = st.presented;
  // Four bytes per pixel, row by row: at width 3, pixel (1, 2) starts at byte (2*3+1)*4 = 28.
  // Widening to size_t first keeps the products from wrapping at 32 bits, and memcpy keeps the
  // machine's byte order.
  std::string words(std::size_t{f.width} * f.height * 4, '\0');
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint32_t w = f.word(x, y);
      std::memcpy(&words[(std::size_t{y} * f.width + x) * 4], &w, 4);
    }
  return Py_BuildValue("{s:d,s:d,s:d,s:(ddd),s:O,s:O,s:L,s:L,s:I,s:I,s:y#,s:s}", "yaw", st.yaw, "pitch", st.pitch,
                       "zoom", st.zoom, "centre", st.centre[0], st.centre[1], st.centre[2], "revolve_on",
                       st.revolve_on ? Py_True : Py_False, "show_axes", st.show_axes ? Py_True : Py_False,
                       "component", static_cast<long long>(st.component), "frame", static_cast<long long>(st.frame),
                       "width", st.width, "height", st.height, "pixels", words.data(),
                       static_cast<Py_ssize_t>(words.size()), "title", st.title);
}

SDL_Keycode keycode(const std::string& k) {
  if (k == "tab") return SDLK_TAB;
  if (k == "left") return SDLK_LEFT;
  if (k == "right") return SDLK_RIGHT;
  // SDL names letter keys by their lower-case character, so 'Q' becomes 81 - 65 + 97 = 113, which
  // is 'q'.
  if (k.size() == 1) return static_cast<SDL_Keycode>(k[0] >= 'A' && k[0] <= 'Z' ? k[0] - 'A' + 'a' : k[0]);
  return SDLK_UNKNOWN;
}

void push(const Step& s, std::uint32_t id) {
  SDL_Event e;
  SDL_zero(e);
  if (s.kind == "motion") {
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = id;
    e.motion.x = static_cast<Sint32>(s.a);
    e.motion.y = static_cast<Sint32>(s.b);
  } else if (s.kind == "button") {
    e.type = s.flag ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = id;
    e.button.button = s.word == "left" ? SDL_BUTTON_LEFT : s.word == "right" ? SDL_BUTTON_RIGHT : SDL_BUTTON_MIDDLE;
    e.button.state = s.flag ? SDL_PRESSED : SDL_RELEASED;
  } else if (s.kind == "wheel") {
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = id;
    // The whole-number field drops the fraction that preciseY keeps: 0.5 gives y = 0 and preciseY
    // = 0.5.
    e.wheel.y = static_cast<Sint32>(s.a);
    e.wheel.preciseY = static_cast<float>(s.a);
    e.wheel.direction = s.flag ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
  } else if (s.kind == "key") {
    e.type = SDL_KEYDOWN;
    e.key.windowID = id;
    e.key.state = SDL_PRESSED;
    e.key.repeat = s.flag ? 1 : 0;
    e.key.keysym.sym = keycode(s.word);
  } else if (s.kind == "resize") {
    // Resizes the real window and returns without pushing, leaving SDL to issue its own size
    // events.
    SDL_SetWindowSize(SDL_GetWindowFromID(id), static_cast<int>(s.a), static_cast<int>(s.b));
    return;
  } else if (s.kind == "close") {
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = id;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
  } else {
    // Any kind not matched above ends here too, so a misspelt step ends the loop.
    e.type = SDL_QUIT;
  }
  SDL_PushEvent(&e);
}

// Records the state, then pushes the next step; once the script is over, a quit, so the loop ends.
void on_idle(const WindowProbeState* st) {
  if (reports) {
    // The state is recorded before the next step is pushed, so the first report precedes every
    // step. Three steps give four reports if the window stays open, the last one taken just before
    // the quit.
    PyObject* r = report_of(*st);
    if (r) {
      PyList_Append(reports, r);
      // The list holds its own reference, so this one is dropped.
      Py_DECREF(r);
    } else {
      // The loop goes on without this report, and no Python exception is left pending.
      PyErr_Clear();
    }
  }
  Step quit;
  quit.kind = "quit";
  push(next_step < script.size() ? script[next_step] : quit, st->window_id);
  ++next_step;
}

// window_script(steps): each step a tuple ("motion", x, y), ("button", "left"|"right"|"middle", pressed),
// ("wheel", lines, flipped), ("key", name, repeat), ("resize", w, h), ("close",) or ("quit",).
PyObject* window_script(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  if (kw || n != 1) fail("window_script(steps)");
  std::vector<Step> steps;
  for_each_item(args[0], [&](PyObject* item, std::size_t) {
    const Py_ssize_t k = PyTuple_Check(item) ? PyTuple_Size(item) : 0;
    if (k < 1) fail("window_script: a step is a non-empty tuple");
    Step s;
    s.kind = to_text(PyTuple_GetItem(item, 0));
    int numbers = 0;
    for (Py_ssize_t i = 1; i < k; ++i) {
      PyObject* v = PyTuple_GetItem(item, i);
      // Values are sorted by type and not by position. bool must be tested before numbers because
      // Python's bool is a kind of int, and True would otherwise be read as 1.0. In ("resize",
      // 640, 480) the first number goes to a and the second to b.
      if (PyUnicode_Check(v))
        s.word = to_text(v);
      else if (PyBool_Check(v))
        s.flag = v == Py_True;
      else
        (numbers++ == 0 ? s.a : s.b) = to_float(v);
    }
    steps.push_back(std::move(s));
  });
  // Replaced once every step has been parsed, so a bad step leaves the earlier script and reports
  // untouched.
  script = std::move(steps);
  next_step = 0;
  Py_XDECREF(reports);
  reports = PyList_New(0);
  char address[64];
  std::snprintf(address, sizeof address, "%p", reinterpret_cast<void*>(&on_idle));
  // SDL copies the hint's value, so the local buffer may go out of scope.
  SDL_SetHint(kWindowProbeHint, address);
  return none();
}

// window_reports(): the states recorded since window_script, and the probe removed.
PyObject* window_reports(PyObject*, PyObject* const*, Py_ssize_t n, PyObject* kw) {
  if (kw || n != 0) fail("window_reports()");
  SDL_SetHint(kWindowProbeHint, "");
  // Ownership passes to the caller, and reports is cleared so that the list is not released twice;
  // a second call returns a new empty list.
  PyObject* r = reports ? reports : PyList_New(0);
  reports = nullptr;
  return r;
}

PyMethodDef window_methods[] = {raw_def<&window_script>("window_script", "window_script(steps)"),
                                raw_def<&window_reports>("window_reports", "window_reports()"),
                                {nullptr, nullptr, 0, nullptr}};

}  // namespace

void add_window_probes(PyObject* module) {
  if (PyModule_AddFunctions(module, window_methods) < 0) throw_python_error();
}

}  // namespace pym::py
