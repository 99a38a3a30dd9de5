/* Where kivo's controls sit, in dialog units: each rectangle is
   x, y, width, height; each dialog size is width, height. Read by kivo.rc
   (the templates) and by both dialogs, so they lay out alike. Plain #defines
   for the resource compiler; C++ passes them as four (or two) arguments. */
#pragma once

/* Main dialog, template 102; controls in tab order. */
#define KIVO_MAIN_SIZE 447, 114
#define KIVO_CLOSE_RECT 331, 75, 90, 24
#define KIVO_COUNT_LABEL_RECT 25, 37, 40, 10
#define KIVO_COUNT_RECT 81, 35, 183, 14
#define KIVO_DIRECTORY_LABEL_RECT 14, 83, 56, 10
#define KIVO_DIRECTORY_RECT 79, 78, 186, 16
#define KIVO_BROWSE_RECT 275, 78, 23, 14
#define KIVO_GENERATE_RECT 331, 24, 89, 28
/* Not in the template: the elapsed time of a running batch, made at run
   time in the gap between Generate and Close. */
#define KIVO_ELAPSED_RECT 331, 58, 89, 10

/* About box, template 100. */
#define KIVO_ABOUT_SIZE 170, 62
#define KIVO_ABOUT_ICON_RECT 14, 14, 20, 20
#define KIVO_ABOUT_VERSION_RECT 42, 14, 114, 8
#define KIVO_ABOUT_NOTICE_RECT 42, 26, 114, 8
#define KIVO_ABOUT_OK_RECT 113, 41, 50, 14
