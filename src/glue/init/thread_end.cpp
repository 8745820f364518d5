// Linked into every extension module, whose link wraps the C++ personality
// routine with this one (korvane_module()): a thread that the interpreter's
// exit ends stops at the first frame of this module it unwinds into, and
// stays there until the process ends.
//
// While the interpreter finalises, a thread other than the finalising one that
// takes the GIL back (at the end of a blocking call, at a GIL switch in the
// eval loop, in PyGILState_Ensure) is ended with pthread_exit: a forced
// unwind.  Unwinding a frame of ours would run its clean-ups with no thread
// state: Py_DECREFs, catch (...) handlers that roll back or hand back a
// connection, GIL guards that set the process-wide thread state to NULL under
// the finalising thread (which then faults), noexcept destructors
// (std::terminate).  So the personality routine parks such a thread before it
// looks at the frame: nothing of ours runs, and the thread holds nothing of the
// interpreter's (CPython lets go of the GIL's mutex before it ends a thread).
// This covers every call into Python from C++ here, pybind11's own call frames
// included, with no guard at each call site.  Every other unwind (exceptions,
// a forced unwind outside finalisation) goes to the C++ runtime unchanged.
#include <Python.h>

#include <csignal>
#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

namespace {

// Finalising or finalised; safe to ask from any thread, without the GIL.
bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0 || Py_IsInitialized() == 0;
#else
    return _Py_IsFinalizing() != 0 || Py_IsInitialized() == 0;
#endif
}

[[noreturn]] void park_thread() {
    sigset_t all;  // signals go to the threads still running
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace

extern "C" _Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                           _Unwind_Exception *, _Unwind_Context *);

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception *exc,
    _Unwind_Context *context) {
    if ((actions & _UA_FORCE_UNWIND) && interpreter_ending()) park_thread();
    return __real___gxx_personality_v0(version, actions, cls, exc, context);
}
