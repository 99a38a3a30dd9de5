// The main dialog, template 102: count and output directory in, one batch
// through the shared Generate flow, the outcome in a message box.
#pragma once

#include "dialog.h"
#include "generate_flow.h"

// The view is a private base: only the dialog itself can pass itself to the flow as a
// GenerateView.
class CKivoDlg : public CDialog, private kivo::GenerateView {
public:
    explicit CKivoDlg(HWND parent = nullptr);
    // Takes the function that makes the batch, so a caller can run the dialog without the
    // library's own.
    CKivoDlg(kivo::BatchGenerateFunction batchGenerate, HWND parent = nullptr);

protected:
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnInitDialog() override;

private:
    void OnSysCommand(UINT id);
    bool OnPaint();
    void OnBrowse();
    HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
    std::string ItemText(int id) const;

    // kivo::GenerateView
    std::string count_text() override;
    std::string directory_text() override;
    void reject_count(const kivo::Message& message) override;
    void show_message(const kivo::Message& message) override;
    void enable_buttons(bool enabled) override;
    void set_generate_text(std::string_view text) override;
    void show_elapsed(std::string_view text) override;
    void start_ticking() override;
    void stop_ticking() override;
    void focus_generate() override;
    // Called on the batch thread, so it only posts a message and touches no control.
    void post_batch_ended() override;

    HICON icon_;
    // Null until OnInitDialog() creates the control.
    HWND elapsed_ = nullptr;
    // Declared last, so it is destroyed first, while the members above still exist.
    kivo::GenerateFlow flow_;
};
