// What the poll panel hands its parts to change the setup, the selection and the dialog, and to
// read and write: its own module, so that the parts need not import the panel that renders them.
import type { ModbusReadResult } from '../bridge/types';
import type { ValueFormat } from './formats';
import type { PollRow } from './poll';
import type { OpenDialog, PollReadParams, PollWriteParams } from './PollDialog';
import type { PollDevice } from './setup';

export interface PanelActions {
  // Changes the selected device.
  patch: (fields: Partial<PollDevice>) => void;
  select: (id: string) => void;
  setLog: (log: boolean) => void;
  setAlias: (address: number, text: string) => void;
  setRowFormat: (address: number, format: ValueFormat) => void;
  setDisplay: (display: ValueFormat) => void;
  addDevice: () => void;
  copyDevice: () => void;
  deleteDevice: () => void;
  save: () => void;
  importFile: (file: File | undefined) => void;
  openDialog: (dialog: OpenDialog | null) => void;
  closeDialog: () => void;
  read: (request: PollReadParams) => Promise<ModbusReadResult>;
  write: (request: PollWriteParams) => Promise<unknown>;
  // A value typed into a row's cell, against the value the row showed.
  commit: (row: PollRow, value: string, typed: string) => void;
}
