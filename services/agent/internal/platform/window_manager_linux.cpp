/*
 * Queries and steers windows over two X connections. Calls that ask about or change a window run
 * through withDisplay, which holds callMu and opens callDisplay on demand. A watcher thread with a
 * connection of its own follows the listed client windows and fills two shared maps: records, the
 * restore rectangles that getWindowPlacement and monitorFromWindow read back, and eventCounts, on
 * which waitWindowEvent sleeps. Where locks nest, callMu is taken first. Requests are only sent
 * here; whether the window manager carried them out shows in later queries.
 */
#include "internal/platform/window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace halvestra::platform {

namespace {

// Set by the error handlers on the thread whose request failed; every request that can fail for
// a window that went away is followed by XSync and a look at it.
thread_local int lastXError = 0;
// Shared by both connections: the loss of either sets it, the watcher loop ends on it, and the
// next callConnectionLocked replaces both.
std::atomic<bool> connectionLost{false};

// Xlib's default handler ends the process, yet a window vanishing between two requests is ordinary
// here. The code is kept for the caller to test; 0 means no error there, so an event with code 0
// is stored as -1.
int onXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code == 0 ? -1 : e->error_code;
  return 0;
}
int onXIOError(Display*) {
  connectionLost = true;
  return 0;
}
// Xlib calls this after the I/O error handler has returned. Its default exits the process, so
// returning from here is what lets the agent carry on.
void onXIOErrorExit(Display*, void*) { connectionLost = true; }

// XInitThreads has to come before the other Xlib calls, because the two connections are used from
// different threads. The handlers are process-wide, so once is enough.
void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onXIOError);
  });
}

Display* openDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  Display* d = XOpenDisplay(name);
  // Unlike the two handlers above, this one belongs to a single display and must be set on each
  // connection opened.
  if (d != nullptr) XSetIOErrorExitHandler(d, onXIOErrorExit, nullptr);
  return d;
}

// Atom numbers are assigned by the server, so each new connection loads its own set instead of
// reusing one from before a reconnect.
struct Atoms {
  Atom clientList, wmState, netWmState, maxVert, maxHorz, frameExtents, wmPid, windowType, typeNormal,
      moveResize, activeWindow, changeState, workArea, currentDesktop;
  void load(Display* d) {
    clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
    wmState = XInternAtom(d, "WM_STATE", False);
    netWmState = XInternAtom(d, "_NET_WM_STATE", False);
    maxVert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    maxHorz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    frameExtents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    wmPid = XInternAtom(d, "_NET_WM_PID", False);
    windowType = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    typeNormal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    moveResize = XInternAtom(d, "_NET_MOVERESIZE_WINDOW", False);
    activeWindow = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    changeState = XInternAtom(d, "WM_CHANGE_STATE", False);
    workArea = XInternAtom(d, "_NET_WORKAREA", False);
    currentDesktop = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
  }
};

// 32-bit property values (Xlib hands them out as longs).
std::optional<std::vector<long>> longProperty(Display* d, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  lastXError = 0;
  // The length counts 32-bit units: up to 4096 entries come back and a longer list is cut there.
  int rc = XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual, &format, &count, &after, &data);
  std::optional<std::vector<long>> out;
  // An absent property leaves actual at None and gives nullopt. A 32-bit property of another type
  // succeeds with count 0 and gives an empty vector, so callers have to test the size as well.
  if (rc == Success && lastXError == 0 && actual != None && format == 32) {
    const long* v = reinterpret_cast<const long*>(data);
    out.emplace(v, v + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

enum class WmState { withdrawn, normal, iconic };

// A window without the property, or one that is already gone, reads as withdrawn; callers cannot
// tell the two apart from this result.
WmState wmStateOf(Display* d, const Atoms& a, Window w) {
  auto v = longProperty(d, w, a.wmState, a.wmState);
  if (!v || v->empty()) return WmState::withdrawn;
  if ((*v)[0] == NormalState) return WmState::normal;
  if ((*v)[0] == IconicState) return WmState::iconic;
  return WmState::withdrawn;
}

bool maximizedOf(Display* d, const Atoms& a, Window w) {
  auto v = longProperty(d, w, a.netWmState, XA_ATOM);
  if (!v) return false;
  bool vert = false, horz = false;
  for (long atom : *v) {
    if (static_cast<Atom>(atom) == a.maxVert) vert = true;
    if (static_cast<Atom>(atom) == a.maxHorz) horz = true;
  }
  // Maximized in one direction only counts as normal, so such a rectangle can be recorded as the
  // restore rectangle.
  return vert && horz;
}

struct Extents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

Extents extentsOf(Display* d, const Atoms& a, Window w) {
  Extents e;
  auto v = longProperty(d, w, a.frameExtents, XA_CARDINAL);
  // The property's order is left, right, top, bottom, the same as the fields. A missing property
  // leaves zeros, which means no frame.
  if (v && v->size() >= 4) e = {(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
  return e;
}

std::optional<nativeWindowRect> rectOf(Display* d, const Atoms& a, Window w) {
  Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  lastXError = 0;
  if (XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth) == 0 || lastXError != 0) {
    return std::nullopt;
  }
  int rx = 0, ry = 0;
  // XGetGeometry's position is relative to the parent, which may be the window manager's frame, so
  // the window's origin is translated to the root instead. An origin of (105, 130), a size of
  // 800x600 and extents 5, 5, 30, 5 give left 100, top 100, right 910, bottom 735.
  if (XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child) == 0 || lastXError != 0) return std::nullopt;
  Extents e = extentsOf(d, a, w);
  return nativeWindowRect{static_cast<int32_t>(rx - e.left), static_cast<int32_t>(ry - e.top),
                          static_cast<int32_t>(rx + static_cast<long>(width) + e.right),
                          static_cast<int32_t>(ry + static_cast<long>(height) + e.bottom)};
}

bool windowExists(Display* d, Window w) {
  XWindowAttributes attrs;
  lastXError = 0;
  return XGetWindowAttributes(d, w, &attrs) != 0 && lastXError == 0;
}

int64_t overlapArea(const nativeWindowRect& a, const nativeWindowRect& b) {
  int64_t w = static_cast<int64_t>(std::min(a.right, b.right)) - std::max(a.left, b.left);
  int64_t h = static_cast<int64_t>(std::min(a.bottom, b.bottom)) - std::max(a.top, b.top);
  // Both signs are tested because rectangles apart in both directions have two negative sides,
  // whose product would look like a real area.
  return w > 0 && h > 0 ? w * h : 0;
}

// Restore rectangles, per window: the last rectangle seen in the normal state, or the one an
// action set. A set one is pinned until the window has been seen out of the normal state, so
// events still queued from before the action cannot overwrite it.
struct RestoreRecord {
  nativeWindowRect rect;
  bool pinned = false;
};
std::mutex recordMu;
std::map<Window, RestoreRecord> records;

// The watcher reports changes here, and getWindowPlacement reports what it reads. Outside the
// normal state only the pin is lifted and the rectangle stays, which makes it the restore
// rectangle. With A pinned, a late normal event carrying B leaves A; a maximized event lifts the
// pin; a following normal event carrying C stores C.
void observe(Window w, WmState state, bool maximized, const std::optional<nativeWindowRect>& rect) {
  std::lock_guard lock(recordMu);
  auto it = records.find(w);
  if (state != WmState::normal || maximized) {
    if (it != records.end()) it->second.pinned = false;
    return;
  }
  if (!rect) return;
  if (it == records.end()) {
    records[w] = {*rect, false};
  } else if (!it->second.pinned) {
    it->second.rect = *rect;
  }
}

void pinRecord(Window w, const nativeWindowRect& rect) {
  std::lock_guard lock(recordMu);
  records[w] = {rect, true};
}

void unpinRecord(Window w) {
  std::lock_guard lock(recordMu);
  auto it = records.find(w);
  if (it != records.end()) it->second.pinned = false;
}

std::optional<nativeWindowRect> recordOf(Window w) {
  std::lock_guard lock(recordMu);
  auto it = records.find(w);
  if (it == records.end()) return std::nullopt;
  return it->second.rect;
}

// Events seen per window, for the confirmations that wait for a change.
std::mutex eventMu;
std::condition_variable eventCv;
std::map<Window, uint64_t> eventCounts;

void countEvent(Window w) {
  {
    std::lock_guard lock(eventMu);
    ++eventCounts[w];
  }
  // One condition variable serves all windows, so waking a single waiter could pick one that waits
  // for another window and lose the signal.
  eventCv.notify_all();
}

// The connection of the calls: one request sequence at a time.
std::mutex callMu;
Display* callDisplay = nullptr;
Atoms callAtoms;

// The watcher: its own connection, read only by its thread.
std::mutex watcherMu;
std::thread watcher;
// An eventfd that interrupts the watcher's poll on stop; -1 while no watcher runs.
int watcherWake = -1;
std::atomic<bool> watcherStop{false};

void watchClient(Display* d, const Atoms& a, Window w) {
  lastXError = 0;
  // Events are selected before the state is read, so a change in between is not lost: it is either
  // seen by the reads or delivered as an event.
  XSelectInput(d, w, StructureNotifyMask | PropertyChangeMask);
  observe(w, wmStateOf(d, a, w), maximizedOf(d, a, w), rectOf(d, a, w));
}

// Runs at the start and again on each change of the client list, over the whole list. Windows
// already followed just get the same event mask again.
void watchClients(Display* d, const Atoms& a) {
  auto clients = longProperty(d, DefaultRootWindow(d), a.clientList, XA_WINDOW);
  if (!clients) return;
  for (long c : *clients) watchClient(d, a, static_cast<Window>(c));
}

void watchLoop(Display* d, int wake) {
  Atoms a;
  a.load(d);
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, PropertyChangeMask);
  watchClients(d, a);
  XFlush(d);
  while (!watcherStop && !connectionLost) {
    // The queue has to be drained before poll. The queries made by observe's arguments can pull
    // events off the socket into Xlib's queue, where poll would not see them.
    while (XPending(d) > 0 && !connectionLost) {
      XEvent ev;
      XNextEvent(d, &ev);
      Window w = ev.xany.window;
      if (ev.type == PropertyNotify && w == root) {
        if (ev.xproperty.atom == a.clientList) watchClients(d, a);
      } else if (ev.type == DestroyNotify) {
        {
          std::lock_guard lock(recordMu);
          records.erase(ev.xdestroywindow.window);
        }
        // Waiters are woken first, then the entry goes so that the map does not keep destroyed
        // windows. waitWindowEvent takes a missing entry as a change when events had been seen
        // before.
        countEvent(ev.xdestroywindow.window);
        std::lock_guard lock(eventMu);
        eventCounts.erase(ev.xdestroywindow.window);
      } else if (ev.type == ConfigureNotify || ev.type == PropertyNotify || ev.type == MapNotify ||
                 ev.type == UnmapNotify) {
        if (w != root) {
          // Recorded before it is counted, so a waiter woken by the count finds the new rectangle.
          observe(w, wmStateOf(d, a, w), maximizedOf(d, a, w), rectOf(d, a, w));
          countEvent(w);
        }
      }
    }
    XFlush(d);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
    // The 500 ms limit brings the loop back to its two flags even when no event arrives;
    // connectionLost can be set from the other connection, which does not write to wake.
    if (::poll(fds, 2, 500) < 0) continue;
    if (fds[1].revents != 0) break;
  }
}

void startWatcherLocked() {
  // A thread that has ended but was not joined is still joinable, so a restart needs
  // stopWatcherLocked first.
  if (watcher.joinable()) return;
  Display* d = openDisplay();
  if (d == nullptr) return;
  watcherStop = false;
  watcherWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcherWake < 0) {
    XCloseDisplay(d);
    return;
  }
  int wake = watcherWake;
  watcher = std::thread([d, wake] {
    watchLoop(d, wake);
    if (!connectionLost) XCloseDisplay(d);
  });
}

void stopWatcherLocked() {
  if (!watcher.joinable()) return;
  watcherStop = true;
  uint64_t one = 1;
  (void)!::write(watcherWake, &one, sizeof one);
  // The caller holds watcherMu, and callMu too, during this join. That cannot deadlock because the
  // watcher thread takes only recordMu and eventMu; keep it so. The eventfd is closed after the
  // join, since poll uses it until then.
  watcher.join();
  ::close(watcherWake);
  watcherWake = -1;
}

// The call connection, opened (again) on demand; the caller holds callMu.
Display* callConnectionLocked() {
  if (connectionLost) {
    // A lost connection is abandoned (Xlib cannot close it safely) and a new one tried; the
    // watcher is started again on it.
    callDisplay = nullptr;
    {
      std::lock_guard lock(watcherMu);
      stopWatcherLocked();
      // Cleared only after the join: the old watcher ends on this flag and also reads it to decide
      // whether its display may be closed.
      connectionLost = false;
    }
  }
  if (callDisplay == nullptr) {
    installHandlers();
    callDisplay = openDisplay();
    if (callDisplay == nullptr) return nullptr;
    callAtoms.load(callDisplay);
    std::lock_guard lock(watcherMu);
    startWatcherLocked();
  }
  return callDisplay;
}

// callMu stays held while fn runs and is not recursive, so fn must not call a function that itself
// uses withDisplay. The type of failed has to match fn's result; it is returned when there is no
// connection.
template <class F>
auto withDisplay(F&& fn, decltype(fn(nullptr, callAtoms)) failed) {
  std::lock_guard lock(callMu);
  Display* d = callConnectionLocked();
  if (d == nullptr) return failed;
  return fn(d, callAtoms);
}

// Requests to the window manager go to the root window with the two substructure masks, while w
// only names the window meant. XSync makes a server error arrive before lastXError is read. True
// means that the message was sent without an error, not that the window manager acted on it.
bool sendRootMessage(Display* d, Window w, Atom type, long l0, long l1 = 0, long l2 = 0, long l3 = 0,
                     long l4 = 0) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  lastXError = 0;
  Status s = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(d, False);
  return s != 0 && lastXError == 0;
}

// Source indication 2: the request comes from a pager-like tool acting for the user, which
// window managers honour without focus-stealing rules.
constexpr long sourcePager = 2;

// Action 1 adds and 0 removes. Both directions travel in one message, so the window does not pass
// through a state maximized in one of them only.
bool setMaximized(Display* d, const Atoms& a, Window w, bool on) {
  return sendRootMessage(d, w, a.netWmState, on ? 1 : 0, static_cast<long>(a.maxVert), static_cast<long>(a.maxHorz),
                         sourcePager);
}

bool iconify(Display* d, const Atoms& a, Window w) { return sendRootMessage(d, w, a.changeState, IconicState); }

bool moveResize(Display* d, const Atoms& a, Window w, int32_t x, int32_t y, int32_t width, int32_t height) {
  Extents e = extentsOf(d, a, w);
  // The message carries the size without the frame: an outer 810x635 with extents 5, 5, 30, 5
  // becomes 800x600. An outer size that leaves nothing inside the frame is refused.
  long cw = width - e.left - e.right;
  long ch = height - e.top - e.bottom;
  if (cw <= 0 || ch <= 0) return false;
  // North-west gravity: x and y name the outer frame's corner.
  long flags = NorthWestGravity | (0xFL << 8) | (sourcePager << 12);
  // Bits 8 to 11 mark x, y, width and height as present, and the source indication starts at bit
  // 12: 1 | 0xF00 | 0x2000 = 0x2F01.
  return sendRootMessage(d, w, a.moveResize, flags, x, y, cw, ch);
}

std::optional<std::vector<nativeMonitorInfo>> monitorsOf(Display* d, const Atoms& a) {
  Window root = DefaultRootWindow(d);
  int count = 0;
  lastXError = 0;
  XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &count);
  if (m == nullptr || lastXError != 0) {
    if (m != nullptr) XRRFreeMonitors(m);
    return std::nullopt;
  }
  std::optional<nativeWindowRect> workArea;
  auto desktops = longProperty(d, root, a.currentDesktop, XA_CARDINAL);
  auto areas = longProperty(d, root, a.workArea, XA_CARDINAL);
  // The work area property holds x, y, width and height for each desktop, so desktop 1 starts at
  // index 4 and needs eight values. Without a current desktop the first one is used.
  size_t desk = desktops && !desktops->empty() ? static_cast<size_t>((*desktops)[0]) : 0;
  if (areas && areas->size() >= 4 * (desk + 1)) {
    const long* r = areas->data() + 4 * desk;
    workArea = nativeWindowRect{static_cast<int32_t>(r[0]), static_cast<int32_t>(r[1]),
                                static_cast<int32_t>(r[0] + r[2]), static_cast<int32_t>(r[1] + r[3])};
  }
  std::vector<nativeMonitorInfo> out;
  bool anyPrimary = false;
  for (int i = 0; i < count; ++i) {
    nativeMonitorInfo info;
    info.monitor = {m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height};
    info.work = info.monitor;
    if (workArea) {
      // The property describes the whole screen and not one monitor, so it is cut to each monitor.
      // With a work area starting at y = 30, two monitors side by side from y = 0 both get a top
      // of 30, including the one that shows no panel.
      info.work = {std::max(info.monitor.left, workArea->left), std::max(info.monitor.top, workArea->top),
                   std::min(info.monitor.right, workArea->right), std::min(info.monitor.bottom, workArea->bottom)};
      // A monitor outside the work area would end up with right before left; it gets an empty work
      // area instead of a negative one.
      if (info.work.right < info.work.left) info.work.right = info.work.left;
      if (info.work.bottom < info.work.top) info.work.bottom = info.work.top;
    }
    if (m[i].primary) {
      info.flags |= monitorPrimaryFlag;
      anyPrimary = true;
    }
    if (char* name = XGetAtomName(d, m[i].name)) {
      info.device = name;
      XFree(name);
    }
    out.push_back(std::move(info));
  }
  XRRFreeMonitors(m);
  if (!anyPrimary) {
    // Without a primary output the monitor at the root's origin is the primary one.
    for (auto& info : out) {
      if (info.monitor.left <= 0 && 0 < info.monitor.right && info.monitor.top <= 0 && 0 < info.monitor.bottom) {
        info.flags |= monitorPrimaryFlag;
        break;
      }
    }
  }
  return out;
}

// Reads the stat file of the process and returns field 22, its start time in ticks since boot;
// field 4, the parent, goes to *parent when asked for. A pid out of range, a process that is gone,
// a zombie (Z) and a dead one (X) all give nullopt.
std::optional<uint64_t> startTicksOf(int64_t pid, int64_t* parent) {
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // The command name in field 2 may itself contain spaces and parentheses, so the split is at the
  // last one: "7 (a) b) S 1" goes on at "S". Skipping the parenthesis and the space makes the
  // count below start at field 3.
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return std::nullopt;
  std::istringstream fields(s.substr(close + 2));
  std::string field;
  uint64_t ticks = 0;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 3 && (field == "Z" || field == "X")) return std::nullopt;
    if (i == 4 && parent != nullptr) *parent = std::atoll(field.c_str());
  }
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc()) return std::nullopt;
  return ticks;
}

}  // namespace

// Set between startWindowSystem and stopWindowSystem: only then may a stop's close request open
// the connection (and its watcher), which stopWindowSystem ends.
std::atomic<bool> windowSystemStarted{false};

void startWindowSystem() {
  std::lock_guard lock(callMu);
  windowSystemStarted = true;
  (void)callConnectionLocked();
}

void stopWindowSystem() {
  std::lock_guard lock(callMu);
  windowSystemStarted = false;
  {
    // The watcher is joined before the maps are cleared, and callMu is held throughout, so nothing
    // can refill them in between.
    std::lock_guard w(watcherMu);
    stopWatcherLocked();
  }
  if (callDisplay != nullptr && !connectionLost) XCloseDisplay(callDisplay);
  callDisplay = nullptr;
  connectionLost = false;
  {
    std::lock_guard r(recordMu);
    records.clear();
  }
  std::lock_guard e(eventMu);
  eventCounts.clear();
}

bool windowSystemAvailable() {
  return withDisplay([](Display*, const Atoms&) { return true; }, false);
}

std::optional<std::vector<nativeMonitorInfo>> enumDisplayMonitors() {
  return withDisplay([](Display* d, const Atoms& a) { return monitorsOf(d, a); },
                     std::optional<std::vector<nativeMonitorInfo>>());
}

std::optional<std::vector<windowHandle>> enumTopLevelWindows() {
  return withDisplay(
      [](Display* d, const Atoms& a) -> std::optional<std::vector<windowHandle>> {
        auto clients = longProperty(d, DefaultRootWindow(d), a.clientList, XA_WINDOW);
        // A reachable display without a client list counts as having no windows; nullopt is kept
        // for a missing connection.
        if (!clients) return std::vector<windowHandle>{};
        std::vector<windowHandle> out;
        for (long c : *clients) out.push_back(static_cast<windowHandle>(static_cast<unsigned long>(c)));
        return out;
      },
      std::optional<std::vector<windowHandle>>());
}

bool isWindowVisible(windowHandle window) {
  return withDisplay([window](Display* d, const Atoms& a) { return wmStateOf(d, a, window) != WmState::withdrawn; },
                     false);
}

windowHandle windowOwner(windowHandle window) {
  return withDisplay(
      [window](Display* d, const Atoms&) -> windowHandle {
        Window owner = 0;
        lastXError = 0;
        if (XGetTransientForHint(d, window, &owner) == 0 || lastXError != 0) return 0;
        return owner;
      },
      windowHandle{0});
}

bool isBrowserFrameWindow(windowHandle window) {
  return withDisplay(
      [window](Display* d, const Atoms& a) {
        XClassHint hint{};
        lastXError = 0;
        if (XGetClassHint(d, window, &hint) == 0 || lastXError != 0) return false;
        // The strings from XGetClassHint belong to the caller, so the class is copied and both are
        // freed before it is compared.
        std::string cls = hint.res_class != nullptr ? hint.res_class : "";
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        if (cls != "Chromium-browser" && cls != "Google-chrome" && cls != "Microsoft-edge") return false;
        auto types = longProperty(d, window, a.windowType, XA_ATOM);
        // A window that states no type counts as an ordinary one; otherwise the first type listed
        // decides.
        return !types || types->empty() || static_cast<Atom>((*types)[0]) == a.typeNormal;
      },
      false);
}

int64_t windowProcessId(windowHandle window) {
  return withDisplay(
      [window](Display* d, const Atoms& a) -> int64_t {
        // The server answers for the client slot the XID belongs to, so the window must exist
        // on both sides of the question to be that client's.
        if (!windowExists(d, window)) return 0;
        XResClientIdSpec query{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        lastXError = 0;
        if (XResQueryClientIds(d, 1, &query, &count, &values) != Success || lastXError != 0) return 0;
        int64_t pid = 0;
        for (long i = 0; i < count; ++i) {
          if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&values[i]);
        }
        XResClientIdsDestroy(count, values);
        if (pid <= 0 || !windowExists(d, window)) return 0;
        // Any client can write _NET_WM_PID; it only counts when the server agrees.
        auto named = longProperty(d, window, a.wmPid, XA_CARDINAL);
        if (!named || named->empty() || (*named)[0] != pid) return 0;
        return pid;
      },
      int64_t{0});
}

// The windows are gathered before the messages are sent, because enumTopLevelWindows and
// windowProcessId take callMu themselves and could not run inside the final withDisplay. Windows
// whose process is unknown are passed over.
bool requestJobWindowsClose(int64_t pid) {
  if (!windowSystemStarted) return false;
  auto job = jobOfProcess(pid);
  auto windows = enumTopLevelWindows();
  if (!job || !windows) return false;
  std::vector<windowHandle> owned;
  for (windowHandle w : *windows) {
    int64_t owner = windowProcessId(w);
    if (owner != 0 && processInJob(owner, *job)) owned.push_back(w);
  }
  if (owned.empty()) return false;
  return withDisplay(
      [&owned](Display* d, const Atoms&) {
        Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
        Atom deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
        bool asked = false;
        for (windowHandle w : owned) {
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = static_cast<Window>(w);
          ev.xclient.message_type = protocols;
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = static_cast<long>(deleteWindow);
          ev.xclient.data.l[1] = CurrentTime;
          lastXError = 0;
          // An empty event mask delivers the message to the client that created the window, so
          // unlike sendRootMessage this does not go through the window manager.
          Status sent = XSendEvent(d, static_cast<Window>(w), False, NoEventMask, &ev);
          XSync(d, False);
          if (sent != 0 && lastXError == 0) asked = true;
        }
        return asked;
      },
      false);
}

std::optional<windowJob> jobOfProcess(int64_t pid) {
  auto ticks = startTicksOf(pid, nullptr);
  if (!ticks) return std::nullopt;
  return windowJob{pid, *ticks};
}

// Climbs from pid through its parents until it meets the job's process. With a job of pid 100
// started at tick 500, process 130 (tick 520) leads to 120 (tick 510) and then to 100, whose tick
// matches, so the answer is true. Another start tick at pid 100 gives false, and so does a chain
// longer than 64 steps.
bool processInJob(int64_t pid, const windowJob& job) {
  int64_t parent = 0;
  auto ticks = startTicksOf(pid, &parent);
  for (int depth = 0; ticks && depth < 64; ++depth) {
    if (pid == job.pid) return *ticks == job.startTicks;
    // A process older than the job cannot descend from it, and a parent of 1 or 0 means the top
    // was reached without meeting the job.
    if (*ticks < job.startTicks || parent <= 1) return false;
    pid = parent;
    uint64_t childTicks = *ticks;
    ticks = startTicksOf(pid, &parent);
    // A parent that started after its child is a reused pid, not the real parent.
    if (ticks && *ticks > childTicks) return false;
  }
  return false;
}

std::optional<nativeWindowRect> getWindowRect(windowHandle window) {
  return withDisplay([window](Display* d, const Atoms& a) { return rectOf(d, a, window); },
                     std::optional<nativeWindowRect>());
}

bool isIconic(windowHandle window) {
  return withDisplay([window](Display* d, const Atoms& a) { return wmStateOf(d, a, window) == WmState::iconic; },
                     false);
}

bool isZoomed(windowHandle window) {
  return withDisplay(
      [window](Display* d, const Atoms& a) {
        // A minimized window is not zoomed, even when it will come back maximized.
        return wmStateOf(d, a, window) == WmState::normal && maximizedOf(d, a, window);
      },
      false);
}

std::optional<nativeWindowPlacement> getWindowPlacement(windowHandle window) {
  return withDisplay(
      [window](Display* d, const Atoms& a) -> std::optional<nativeWindowPlacement> {
        WmState state = wmStateOf(d, a, window);
        if (state == WmState::withdrawn) return std::nullopt;
        bool maximized = maximizedOf(d, a, window);
        nativeWindowPlacement p;
        if (state == WmState::normal && !maximized) {
          auto rect = rectOf(d, a, window);
          if (!rect) return std::nullopt;
          // Stores the rectangle at once, so a restore rectangle exists even if the watcher has
          // not recorded this window yet.
          observe(window, state, maximized, rect);
          p.showCmd = 1;
          p.normalPosition = *rect;
          return p;
        }
        auto rect = recordOf(window);
        // A window neither seen in the normal state nor given a placement has no known restore
        // rectangle, and its present one would be misleading, so nothing is returned.
        if (!rect) return std::nullopt;
        p.showCmd = state == WmState::iconic ? 2 : 3;
        if (state == WmState::iconic && maximized) p.flags |= placementRestoreToMaximized;
        p.normalPosition = *rect;
        return p;
      },
      std::optional<nativeWindowPlacement>());
}

bool setWindowPlacement(windowHandle window, const nativeWindowPlacement& placement) {
  return withDisplay(
      [window, &placement](Display* d, const Atoms& a) {
        const nativeWindowRect& r = placement.normalPosition;
        if (r.right <= r.left || r.bottom <= r.top) return false;
        bool maximized = maximizedOf(d, a, window);
        if (placement.showCmd == showMaximize) {
          // Pinned before the request goes out, so that events left from the normal state already
          // meet the pin. For a window that is maximized already only the record changes and
          // nothing is sent.
          pinRecord(window, r);
          return maximized || setMaximized(d, a, window, true);
        }
        if (placement.showCmd != showMinimize) return false;
        if ((placement.flags & placementRestoreToMaximized) != 0) {
          pinRecord(window, r);
          // Maximizing comes before iconifying; getWindowPlacement derives
          // placementRestoreToMaximized from the maximized state of an iconic window.
          if (!maximized && !setMaximized(d, a, window, true)) return false;
          return iconify(d, a, window);
        }
        // Geometry can be set while iconic, but a maximized window ignores moves: leave the
        // maximized state first, then place, then iconify.
        if (maximized && !setMaximized(d, a, window, false)) return false;
        // Pinned only once the request to leave the maximized state has gone out, so a failure
        // there leaves the old record untouched.
        pinRecord(window, r);
        if (!moveResize(d, a, window, r.left, r.top, r.right - r.left, r.bottom - r.top)) return false;
        return iconify(d, a, window);
      },
      false);
}

bool showWindowAsync(windowHandle window, int command) {
  return withDisplay(
      [window, command](Display* d, const Atoms& a) {
        if (command == showMaximize) return setMaximized(d, a, window, true);
        if (command != showRestore) return false;
        if (wmStateOf(d, a, window) == WmState::iconic) {
          // Activating the window is what brings it back from the iconic state. The request does
          // not touch the maximized state; only showRestore on a window that is not iconic removes
          // that.
          return sendRootMessage(d, window, a.activeWindow, sourcePager, CurrentTime, 0);
        }
        return setMaximized(d, a, window, false);
      },
      false);
}

bool setWindowPos(windowHandle window, int32_t x, int32_t y, int32_t width, int32_t height) {
  return withDisplay(
      [=](Display* d, const Atoms& a) {
        // The move sets a new normal rectangle, and a pin from an earlier placement would keep the
        // watcher from recording it.
        unpinRecord(window);
        return moveResize(d, a, window, x, y, width, height);
      },
      false);
}

uint64_t windowEventCount(windowHandle window) {
  std::lock_guard lock(eventMu);
  auto it = eventCounts.find(static_cast<Window>(window));
  return it == eventCounts.end() ? 0 : it->second;
}

void waitWindowEvent(windowHandle window, uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(eventMu);
  // seen should be read with windowEventCount before the caller tests the window: an event that
  // arrives between that test and this wait then makes the condition true at once instead of being
  // missed. A missing entry counts as 0, so after seen != 0 it means the window's entry was
  // removed.
  eventCv.wait_for(lock, timeout, [&] {
    auto it = eventCounts.find(static_cast<Window>(window));
    return it == eventCounts.end() ? seen != 0 : it->second != seen;
  });
}

std::optional<std::string> monitorFromWindow(windowHandle window) {
  return withDisplay(
      [window](Display* d, const Atoms& a) -> std::optional<std::string> {
        WmState state = wmStateOf(d, a, window);
        std::optional<nativeWindowRect> rect = state == WmState::iconic ? recordOf(window) : rectOf(d, a, window);
        if (!rect) return std::nullopt;
        auto monitors = monitorsOf(d, a);
        if (!monitors) return std::nullopt;
        int64_t best = 0;
        std::optional<std::string> device;
        for (const auto& m : *monitors) {
          int64_t area = overlapArea(*rect, m.monitor);
          // Starting from 0 with a strict comparison leaves out monitors without overlap and lets
          // the first one win a tie. A window with 150 of its 200 columns on one monitor and 50 on
          // the next, at equal height, belongs to the former.
          if (area > best) {
            best = area;
            device = m.device;
          }
        }
        return device;
      },
      std::optional<std::string>());
}

}  // namespace halvestra::platform
