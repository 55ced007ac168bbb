; The Windows installer of both programs, built by scripts/package windows:
;   makensis -DVERSION=1.5.0 -DPROGRAMS=<folder with tavo-agent.exe and
;            tavo-devices.exe> -DOUTFILE=<installer path> tavo-agent.nsi
;
; It installs the programs into Program Files\Tavo\Agent (always there: /D is
; not honoured, the service runs these files as LocalSystem), registers the
; service with the agent's own "tavo-agent.exe svc-install" and lists itself
; under Add/Remove Programs. Run again, it upgrades in place: the service is
; stopped, the programs are replaced and svc-install registers and starts it
; anew; the agent's data in ProgramData\Tavo\Agent is never touched. The
; uninstaller runs "tavo-agent.exe uninstall" (service, enrolment and data
; folder go), then removes the programs and the entry.
;
; /S runs it silently (the updater starts it so). What it did is written to
; install.log beside the programs; the exit status is 0 only when the
; programs are in place and the service was registered and started. The
; uninstaller writes its own log to a new file in the temporary folder.

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION | PROGRAMS | OUTFILE
  !error "makensis needs -DVERSION=, -DPROGRAMS= and -DOUTFILE="
!endif

!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Tavo agent"
!define SERVICE "tavo-agent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\tavo-agent"
; Exit statuses besides NSIS's own (1 cancelled, 2 aborted).
!define EXIT_IN_USE 3
!define EXIT_SERVICE 4
!define EXIT_UNINSTALL 5

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tavo\Agent"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 ProductName "${PRODUCT}"
VIAddVersionKey /LANG=0 ProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 FileVersion "${VERSION}"
VIAddVersionKey /LANG=0 FileDescription "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 CompanyName "Tavo"
VIAddVersionKey /LANG=0 LegalCopyright "Tavo"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Log

; A line in the details list and, once it is open, in install.log.
!macro Say text
  DetailPrint "${text}"
  ${If} $Log != ""
    FileWrite $Log "${text}$\r$\n"
  ${EndIf}
!macroend
!define Say "!insertmacro Say"

; Deletes the file $0, waiting up to 30 seconds for a program that still has
; it open (a stopping service, its tavo-devices.exe) to let it go. A program
; still running then is renamed aside to $0.old (Windows lets a running
; program's file be renamed), removed at the next restart, so that the
; programs are never left half replaced. $1 is "busy" when $0 is still there,
; else empty. (Testing the error flag clears it: the result is kept in $1.)
!macro FreeFunction un
Function ${un}Free
  Delete "$0.old"
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$0"
    ${IfNot} ${Errors}
    ${AndIfNot} ${FileExists} "$0"
      StrCpy $1 ""
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 60
      StrCpy $1 "busy"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  ${If} $1 == "busy"
    ClearErrors
    Rename "$0" "$0.old"
    ${IfNot} ${Errors}
    ${AndIfNot} ${FileExists} "$0"
      ${Say} "$0 was still in use: set aside as $0.old, removed at the next restart"
      Delete /REBOOTOK "$0.old"
      StrCpy $1 ""
    ${EndIf}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro FreeFunction ""
!insertmacro FreeFunction "un."

; Runs the command line $0 and writes what it printed and its exit status;
; leaves the status in $0 ("error" when it could not be started).
!macro RunFunction un
Function ${un}Run
  Push $1
  ${Say} "Running $0"
  nsExec::ExecToStack "$0"
  Pop $0
  Pop $1
  ${If} $1 != ""
    ${Say} "$1"
  ${EndIf}
  ${Say} "Exit status: $0"
  Pop $1
FunctionEnd
!macroend
!insertmacro RunFunction ""
!insertmacro RunFunction "un."

Function .onInit
  ; The place is fixed: the service runs from here as LocalSystem, so it is
  ; never a folder of someone's choosing (/D).
  StrCpy $INSTDIR "$PROGRAMFILES64\Tavo\Agent"
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Programs and service"
  SetDetailsPrint both
  CreateDirectory "$INSTDIR"
  ClearErrors
  FileOpen $Log "$INSTDIR\install.log" w
  ${If} ${Errors}
    StrCpy $Log ""
  ${EndIf}
  ${Say} "${PRODUCT} ${VERSION} setup into $INSTDIR"

  ; An installed service runs the programs: stop it before they are replaced.
  ${If} ${FileExists} "$INSTDIR\tavo-agent.exe"
    ${Say} "Stopping the service ${SERVICE} to replace its programs"
    StrCpy $0 '"$SYSDIR\net.exe" stop ${SERVICE}'
    Call Run
  ${EndIf}
  ${ForEach} $2 0 1 + 1
    ${If} $2 == 0
      StrCpy $0 "$INSTDIR\tavo-agent.exe"
    ${Else}
      StrCpy $0 "$INSTDIR\tavo-devices.exe"
    ${EndIf}
    Call Free
    ${If} $1 == "busy"
      ${Say} "Error: $0 is still in use and cannot be replaced; the service ${SERVICE} may be stopped. Stop what runs it and run the setup again."
      MessageBox MB_ICONSTOP|MB_OK "$0 is in use and cannot be replaced." /SD IDOK
      FileClose $Log
      SetErrorLevel ${EXIT_IN_USE}
      Quit
    ${EndIf}
  ${Next}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${PROGRAMS}\tavo-agent.exe"
  File "${PROGRAMS}\tavo-devices.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${Say} "Installed tavo-agent.exe and tavo-devices.exe ${VERSION}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tavo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tavo-agent.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; svc-install registers (or re-registers) the service and starts it.
  StrCpy $0 '"$INSTDIR\tavo-agent.exe" svc-install'
  Call Run
  ${If} $0 != 0
    ${Say} "Error: the service ${SERVICE} was not registered or did not start (tavo-agent.exe svc-install: $0). The programs are installed; see the lines above."
    MessageBox MB_ICONSTOP|MB_OK "The service ${SERVICE} could not be registered or started. See $INSTDIR\install.log." /SD IDOK
    FileClose $Log
    SetErrorLevel ${EXIT_SERVICE}
    Quit
  ${EndIf}
  ${Say} "The service ${SERVICE} is registered and started"
  FileClose $Log
SectionEnd

Section "Uninstall"
  SetDetailsPrint both
  ; What a silent uninstall did goes to a new file of a unique name in the
  ; temporary folder (made by GetTempFileName, never one found there), whose
  ; name ends the details list.
  StrCpy $Log ""
  GetTempFileName $4
  ${If} $4 != ""
    ClearErrors
    FileOpen $Log "$4" w
    ${If} ${Errors}
      StrCpy $Log ""
    ${EndIf}
  ${EndIf}
  ${Say} "${PRODUCT} uninstall from $INSTDIR"
  ; The agent's own removal: the service, the enrolment and its data folder.
  StrCpy $3 0
  ${If} ${FileExists} "$INSTDIR\tavo-agent.exe"
    StrCpy $0 '"$INSTDIR\tavo-agent.exe" uninstall'
    Call un.Run
    ${If} $0 != 0
      ${Say} "Error: tavo-agent.exe uninstall failed ($0): the service may still be registered."
      StrCpy $3 ${EXIT_UNINSTALL}
    ${EndIf}
  ${EndIf}
  ${ForEach} $2 0 1 + 1
    ${If} $2 == 0
      StrCpy $0 "$INSTDIR\tavo-agent.exe"
    ${Else}
      StrCpy $0 "$INSTDIR\tavo-devices.exe"
    ${EndIf}
    Call un.Free
    ${If} $1 == "busy"
      ${Say} "Error: $0 is in use; it is removed at the next restart."
      Delete /REBOOTOK "$0"
      StrCpy $3 ${EXIT_UNINSTALL}
    ${EndIf}
  ${Next}
  Delete "$INSTDIR\install.log"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  RMDir "$PROGRAMFILES64\Tavo"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Say} "Removed the programs and the Add/Remove Programs entry"
  ${If} $Log != ""
    FileClose $Log
    DetailPrint "This uninstall's log: $4"
  ${EndIf}
  ${If} $3 != 0
    SetErrorLevel $3
  ${EndIf}
SectionEnd
