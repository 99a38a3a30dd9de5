// The application: Qt start-up, the identity the desktop shows, one dialog.
#pragma once

#include <QApplication>

class CKivoApp : public QApplication {
    Q_OBJECT

public:
    CKivoApp(int& argc, char** argv);

    // Runs the main dialog modally; the program ends when it closes.
    int InitInstance();
};
