// The About box, template 100: everything it shows is in the template.
#pragma once

#include "dialog.h"

class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(HWND parent);
};
