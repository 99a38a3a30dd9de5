/* The texts of kivo's dialogs, read by kivo.rc and by both dialogs, so the
   Qt and Windows programs cannot drift apart. Plain #defines of UTF-8 string
   literals: the resource compiler takes them after kivo.rc's
   #pragma code_page(65001); C++ gets the UTF-8 bytes. Operators and their
   scripts know the dialogs by these texts, misspellings included. */
#pragma once

/* Main dialog, template 102. */
#define KIVO_MAIN_CAPTION "Kivo"
#define KIVO_CLOSE_TEXT "Close"
#define KIVO_COUNT_LABEL "Count:"
#define KIVO_DIRECTORY_LABEL "Output Directory:"
#define KIVO_BROWSE_TEXT "..."
#define KIVO_GENERATE_TEXT "&Generate"
/* The folder chooser's title; it ends in a full-width colon. */
#define KIVO_BROWSE_TITLE "Please select directory："

/* The Generate sequence. After the first batch the button has no mnemonic. */
#define KIVO_GENERATING_TEXT "Generating..."
#define KIVO_GENERATE_AGAIN_TEXT "Generate"
#define KIVO_NO_DIRECTORY_TEXT "Please set output directory first."
#define KIVO_COMPLETE_TEXT "Generate complete!"
#define KIVO_FAILED_TEXT "Generate failed!"
#define KIVO_WARNING_CAPTION "Waring"
#define KIVO_INFORMATION_CAPTION "Infomation"
#define KIVO_COUNT_INVALID_TEXT "Count must be a whole number from 0 to 2147483647."
#define KIVO_COUNT_INVALID_CAPTION "Kivo"

/* About box, template 100, and its entry in the system menu (string 101). */
#define KIVO_ABOUT_CAPTION "关于 Kivo"
#define KIVO_ABOUT_VERSION "Kivo，1.0.1 版"
#define KIVO_ABOUT_NOTICE "版权所有 (C) 2026 keyloom 项目"
#define KIVO_ABOUT_OK "确定"
#define KIVO_ABOUT_MENU "关于 Kivo(&A)..."

/* The program's identity: version resource and the Qt application. The
   program's version is its own, not the project's: it stays 1.0.0.1 whatever
   the project's number. Written once as numbers, the text made from them. */
#define KIVO_VERSION_NUMBERS 1, 0, 0, 1
#define KIVO_VERSION_JOIN_(a, b, c, d) #a "." #b "." #c "." #d
#define KIVO_VERSION_JOIN(...) KIVO_VERSION_JOIN_(__VA_ARGS__)
#define KIVO_VERSION_TEXT KIVO_VERSION_JOIN(KIVO_VERSION_NUMBERS)
#define KIVO_COMPANY "keyloom project"
#define KIVO_PRODUCT "keyloom device provisioning"
#define KIVO_COPYRIGHT "Copyright (C) 2026 " KIVO_COMPANY
