// The X error net: one handler on Tk's own X error chain, so that no X
// protocol error ends the process.
//
// Every other Tk call of ours goes through tkinter objects. This file alone
// uses Tk's C API, because the net must sit on Tk's own chain of X error
// handlers (Tk_CreateErrorHandler): Tk owns the display's Xlib error handler,
// and an error none of its handlers takes goes to the Xlib default, which
// prints "X Error of failed request" and exits. tkinter reaches no part of
// that chain. The API is reached through the stubs tables of the interpreter
// tkinter holds (interpaddr()), so the module that installs the net links the
// small stub libraries and Xlib (for the names of requests and errors), never
// a second Tk.
//
// The handler is registered for every error, request and minor code. Tk's
// own handlers, registered later around their own requests, still see their
// errors first. What reaches ours is told on stderr in one line, at most
// kLinesPerSecond lines a second and once per kind, and the request is left
// undone: a window X refused is left undrawn, the process goes on. It runs
// inside Xlib's error upcall, so it calls no Python, sends nothing to the X
// server and allocates nothing but the one Tcl timer that tells, at the end
// of a second, how many errors the rate kept back: it reads Tk's window table,
// formats into a buffer on the stack and writes it with one write().
#include "core/tk_glue.h"

#include <tcl.h>
#include <tk.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zk::tk {

namespace {

constexpr const char *kInstalledKey = "zornkit-x-error-net";
constexpr int kLinesPerSecond = 5;
// Kinds already told, the oldest forgotten first. A kind is an error code
// and the resource it names; for an error that names no resource (a refused
// value, BadAlloc, BadMatch) the request and the value stand in for it.
constexpr int kKindsKept = 256;

struct Kind {
    unsigned char error;
    unsigned char request;
    unsigned long resource;
};

struct NetState {
    Kind kinds[kKindsKept];
    int kind_count = 0;
    int kind_next = 0;
    double window_start = -1.0;
    int lines_in_window = 0;
    // Errors the rate kept back in this second, told in one line at its end.
    unsigned long not_told = 0;
    bool count_due = false;
};

NetState net;

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool names_a_resource(int error) {
    switch (error) {
    case BadWindow: case BadPixmap: case BadDrawable: case BadCursor: case BadFont:
    case BadColor: case BadGC: case BadIDChoice:
        return true;
    default:
        return false;
    }
}

Kind kind_of(const XErrorEvent &e) {
    unsigned char request = names_a_resource(e.error_code) ? 0 : e.request_code;
    return Kind{e.error_code, request, e.resourceid};
}

bool told_before(const Kind &k) {
    for (int i = 0; i < net.kind_count; ++i)
        if (net.kinds[i].error == k.error && net.kinds[i].request == k.request && net.kinds[i].resource == k.resource)
            return true;
    return false;
}

void remember(const Kind &k) {
    net.kinds[net.kind_next] = k;
    net.kind_next = (net.kind_next + 1) % kKindsKept;
    if (net.kind_count < kKindsKept)
        ++net.kind_count;
}

void write_line(char *line, int n, int size) {
    if (n < 0)
        return;
    if (n >= size - 1)
        n = size - 2;
    line[n] = '\n';
    ssize_t written = ::write(2, line, static_cast<size_t>(n) + 1);
    (void)written;
}

void tell_not_told(ClientData) {
    net.count_due = false;
    if (net.not_told == 0)
        return;
    char line[96];
    int n = std::snprintf(line, sizeof line, "zornkit: %lu more X errors not told", net.not_told);
    net.not_told = 0;
    write_line(line, n, sizeof line);
}

// Whether one more line fits in this second. One kept back is counted, and
// the count is told once the second is over (a Tcl timer, so it is told even
// when no error follows).
bool line_allowed() {
    double t = now_seconds();
    if (net.window_start < 0 || t - net.window_start >= 1.0) {
        net.window_start = t;
        net.lines_in_window = 0;
    }
    if (net.lines_in_window < kLinesPerSecond) {
        ++net.lines_in_window;
        return true;
    }
    ++net.not_told;
    if (!net.count_due) {
        net.count_due = true;
        int ms = static_cast<int>((net.window_start + 1.0 - t) * 1000.0) + 1;
        Tcl_CreateTimerHandler(ms > 0 ? ms : 1, tell_not_told, nullptr);
    }
    return false;
}

// The error's name as Xlib gives it ("BadValue", an extension's own names
// too), without the explanation that follows it.
void error_name(Display *display, int code, char *out, int size) {
    XGetErrorText(display, code, out, size);
    if (char *cut = std::strstr(out, " ("))
        *cut = '\0';
}

// The request's name as Xlib's error database gives it ("X_CreateWindow",
// "RenderFillRectangles"), found the way Xlib's own report finds it: an
// extension request by the extension that owns its major code.
void request_name(Display *display, const XErrorEvent &e, char *out, int size) {
    char number[64];
    if (e.request_code < 128) {
        std::snprintf(number, sizeof number, "%d", e.request_code);
    } else {
        const char *extension = nullptr;
        for (_XExtension *ext = display->ext_procs; ext != nullptr; ext = ext->next)
            if (ext->codes.major_opcode == e.request_code && ext->name != nullptr)
                extension = ext->name;
        if (extension != nullptr)
            std::snprintf(number, sizeof number, "%s.%d", extension, e.minor_code);
        else
            std::snprintf(number, sizeof number, "%d.%d", e.request_code, e.minor_code);
    }
    char fallback[80];
    std::snprintf(fallback, sizeof fallback, "request %s", number);
    XGetErrorDatabaseText(display, "XRequest", number, fallback, out, size);
}

int on_x_error(ClientData, XErrorEvent *event) {
    const XErrorEvent &e = *event;
    Kind kind = kind_of(e);
    if (told_before(kind))
        return 0;
    // A kind not told for the rate is not remembered: told when it comes again.
    if (!line_allowed())
        return 0;
    remember(kind);

    char error[64];
    char request[64];
    error_name(e.display, e.error_code, error, sizeof error);
    request_name(e.display, e, request, sizeof request);

    char line[768];
    int n = std::snprintf(line, sizeof line, "zornkit: X refused %s (%s", request, error);
    auto add = [&](const char *format, auto... args) {
        if (n >= 0 && n < static_cast<int>(sizeof line))
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), format, args...);
    };
    if (e.error_code == BadValue) {
        // The value X refused; a size past 65,535 px reaches X wrapped.
        add(", value %lu)", e.resourceid);
    } else if (!names_a_resource(e.error_code)) {
        add(")");
    } else {
        add(", id 0x%lx)", e.resourceid);
        Tk_Window window = Tk_IdToWindow(e.display, static_cast<Window>(e.resourceid));
        if (window != nullptr && Tk_PathName(window) != nullptr)
            add(" on %s, %dx%d px", Tk_PathName(window), Tk_Width(window), Tk_Height(window));
    }
    add("; left undrawn, going on");
    write_line(line, n, sizeof line);
    return 0;
}

[[noreturn]] void raise_tcl_error(const char *text) {
    raise(module_attr("_tkinter", "TclError").ptr(), text);
}

}  // namespace

void install_x_error_net(nb::handle widget) {
    // Only tkinter's own interpreter object: interpaddr() is read as a pointer.
    nb::object app = nb::getattr(widget, "tk", nb::none());
    int is_app = PyObject_IsInstance(app.ptr(), module_attr("_tkinter", "TkappType").ptr());
    if (is_app < 0)
        rethrow();
    if (is_app == 0)
        raise_type_error({"expected a tkinter widget, got ", type_text(widget)});
    nb::object address = call_method(app, "interpaddr");
    void *pointer = PyLong_AsVoidPtr(address.ptr());
    if (pointer == nullptr) {
        if (PyErr_Occurred())
            rethrow();
        raise_tcl_error("no Tcl interpreter behind this widget");
    }
    auto *interp = static_cast<Tcl_Interp *>(pointer);
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr)
        raise_tcl_error("the X error net needs Tcl 8.6");
    if (Tk_InitStubs(interp, "8.6", 0) == nullptr)
        raise_tcl_error("the X error net needs Tk 8.6");
    if (Tcl_GetAssocData(interp, kInstalledKey, nullptr) != nullptr)
        return;
    Tk_Window main = Tk_MainWindow(interp);
    if (main == nullptr)
        raise_tcl_error(Tcl_GetStringResult(interp));
    Display *display = Tk_Display(main);
    // Xlib reads its error database at the first lookup; done here, the
    // handler never does it.
    char scratch[64];
    error_name(display, BadValue, scratch, sizeof scratch);
    Tk_CreateErrorHandler(display, -1, -1, -1, on_x_error, nullptr);
    Tcl_SetAssocData(interp, kInstalledKey, nullptr, reinterpret_cast<ClientData>(1));
}

}  // namespace zk::tk
