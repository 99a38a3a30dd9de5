// kivo: the operator's dialog for generating device batches.
#include "kivo_app.h"

int main(int argc, char** argv)
{
    CKivoApp app(argc, argv);
    return app.InitInstance();
}
