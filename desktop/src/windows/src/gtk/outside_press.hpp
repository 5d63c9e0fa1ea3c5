// The popover's "press outside me" watch. Main thread.
#pragma once

#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace orbilune::windows::detail {

// From now on, while `window` is mapped, a button press anywhere outside it
// calls `on_outside` (on X11; elsewhere nothing). Ends with the window.
void hide_on_outside_press(GtkWindow* window, std::function<void()> on_outside);

}  // namespace orbilune::windows::detail
