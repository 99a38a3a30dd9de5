// The application: common controls, then the main dialog until it closes.
#pragma once

class CKivoApp {
public:
    CKivoApp() = default;
    // Runs the program; FALSE: there is nothing more to run once the dialog
    // has closed.
    bool InitInstance();
};

extern CKivoApp theApp;
