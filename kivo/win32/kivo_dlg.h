// The main dialog, template 102: count and output directory in, one batch
// through the shared Generate flow, the outcome in a message box.
#pragma once

#include "dialog.h"
#include "generate_flow.h"

class CKivoDlg : public CDialog, private kivo::GenerateView {
public:
    explicit CKivoDlg(HWND parent = nullptr);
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
    std::string CountText() override;
    std::string DirectoryText() override;
    void RejectCount(const kivo::Message& message) override;
    void ShowMessage(const kivo::Message& message) override;
    void EnableButtons(bool enabled) override;
    void SetGenerateText(std::string_view text) override;
    void ShowElapsed(std::string_view text) override;
    void StartTicking() override;
    void StopTicking() override;
    void FocusGenerate() override;
    void PostBatchEnded() override;

    HICON icon_;
    HWND elapsed_ = nullptr;
    kivo::GenerateFlow flow_;
};
