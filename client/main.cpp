// SPDX-License-Identifier: MIT
#include "fPrincipal.h"

#include "desktop/application.h"

// Creates the application before its window, since Qt widgets need one, then runs it.
int main(int argc, char **argv)
{
    desktop::Application app(argc, argv);
    desktop::Application::setTitle(QStringLiteral("Exemplo CTI DLL"));
    app.createForm(frmExemplo);
    return app.run();
}
