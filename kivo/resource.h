// Resource and control IDs shared by kivo.rc and the dialog code.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_KIVO_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_COUNT 1011
#define IDC_OUTPUT_DIR 1012
#define IDC_BROWSE 1013
#define IDC_GENERATE 1014
// Made at run time, not in the template: the time a running batch has taken.
#define IDC_ELAPSED 1015

// System-menu command of the About entry; the low four bits belong to the system.
#define IDM_ABOUTBOX 0x0010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
